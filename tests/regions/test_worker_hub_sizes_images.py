"""WorkerSize and WorkerImage, the listing records of a region's worker sizes and images: the values they
derive from the kept record (read afresh), and their header, line and representation."""

from types import SimpleNamespace

import pytest

from norvanecore.worker_hub import WorkerImage, WorkerSize

SIZE_HEADER = "name,cpu_cores,memory_gb,gpu_cores,default,distributed"
IMAGE_HEADER = "url,name,order,version,min_client_v,recommended_client_v,description"
FALLBACK = "Header items do not match string items for {}. Will return a simpler representation."


def size_type(instance_type="m5.large", cpu_cores=2.0, memory_gb=8.0, gpu_cores=0.0, default=False, distributed=False):
    return SimpleNamespace(
        instance_type=instance_type,
        cpu_cores=cpu_cores,
        memory_gb=memory_gb,
        gpu_cores=gpu_cores,
        default=default,
        distributed=distributed,
    )


def template(
    instance_template_id="img-1",
    name="Base image",
    description="Python 3.12",
    order=3,
    version="1.4",
    min_app_version="1.0",
    rec_app_version="1.2",
):
    return SimpleNamespace(
        instance_template_id=instance_template_id,
        name=name,
        description=description,
        order=order,
        version=version,
        min_app_version=min_app_version,
        rec_app_version=rec_app_version,
    )


def pairs(header, line):
    return "\n".join(f"{h}: {v}" for h, v in zip(header.split(","), line.split(",")))


def test_loggers_are_the_sdk_logger():
    assert WorkerSize.logger.name == WorkerImage.logger.name == "norvane.core.sdk"


def test_a_size_keeps_its_type_and_reads_it_afresh():
    kept = size_type()
    size = WorkerSize(instance_type=kept)
    assert size._instance_type is kept
    assert (size.name, size.cpu_cores, size.memory_gb, size.gpu_cores, size.default, size.distributed) == (
        "m5.large",
        2.0,
        8.0,
        0.0,
        False,
        False,
    )
    kept.instance_type, kept.default = "m5.xlarge", True
    assert (size.name, size.default) == ("m5.xlarge", True)
    assert size.get_csv_header() == SIZE_HEADER


def test_a_real_machine_type():
    from norvanecore.cloud_spec import CloudInstanceTypeDef

    kept = CloudInstanceTypeDef("AWS", "g5.xlarge", 1.0, 4.0, 16.0, 1.0, None, None, [], [], 0.0, default=True)
    assert str(WorkerSize(kept)) == "g5.xlarge,4.0,16.0,1.0,True,False"


@pytest.mark.parametrize(
    "fields, line, paired",
    [
        ({}, "m5.large,2.0,8.0,0.0,False,False", True),
        (
            {"cpu_cores": 0.5, "memory_gb": 1e16, "gpu_cores": 0.00001, "default": True, "distributed": True},
            "m5.large,0.5,1e+16,1e-05,True,True",
            True,
        ),
        ({"cpu_cores": 96, "memory_gb": 0.1 + 0.2}, "m5.large,96,0.30000000000000004,0.0,False,False", True),
        ({"gpu_cores": None}, "m5.large,2.0,8.0,None,False,False", True),
        ({"instance_type": "big\r\nbox"}, "big  box,2.0,8.0,0.0,False,False", True),
        # No cell of a size has its commas replaced: a comma in the name gives seven cells.
        ({"instance_type": "m5,large"}, "m5,large,2.0,8.0,0.0,False,False", False),
    ],
)
def test_size_line_and_representation(fields, line, paired, sdk_logs):
    size = WorkerSize(size_type(**fields))
    assert str(size) == line
    sdk_logs.clear()
    text = repr(size)
    records = [(r.levelname, r.getMessage()) for r in sdk_logs.records]
    assert (text, records) == (
        (pairs(SIZE_HEADER, line), []) if paired else (line, [("WARNING", FALLBACK.format("WorkerSize"))])
    )


def test_an_image_keeps_its_template_and_reads_it_afresh():
    kept = template()
    image = WorkerImage(instance_template=kept)
    assert image._instance_template is kept
    assert (
        image.url,
        image.name,
        image.description,
        image.order,
        image.version,
        image.min_client_v,
        image.recommended_client_v,
    ) == ("img-1", "Base image", "Python 3.12", 3, "1.4", "1.0", "1.2")
    kept.rec_app_version, kept.order = None, None
    assert (image.recommended_client_v, image.order) == (None, None)
    assert image.get_csv_header() == IMAGE_HEADER


def test_a_real_image_template():
    from norvanecore.cloud_spec import CloudRegions, InstanceTemplate

    kept = InstanceTemplate(
        "tmpl-7",
        CloudRegions.get_local_region(),
        name="GPU, CUDA 12",
        version="2.0",
        order=1,
        description="Drivers, toolkit",
    )
    assert str(WorkerImage(kept)) == "tmpl-7,GPU  CUDA 12,1,2.0,None,None,Drivers  toolkit"


@pytest.mark.parametrize(
    "fields, line, paired",
    [
        ({}, "img-1,Base image,3,1.4,1.0,1.2,Python 3.12", True),
        # Name and description: every comma becomes one blank (", " gives two); the properties keep them.
        ({"name": "GPU, CUDA,12"}, "img-1,GPU  CUDA 12,3,1.4,1.0,1.2,Python 3.12", True),
        ({"description": "a,b, c"}, "img-1,Base image,3,1.4,1.0,1.2,a b  c", True),
        ({"description": "line one\nline two\r\nend"}, "img-1,Base image,3,1.4,1.0,1.2,line one line two  end", True),
        # An empty or absent description leaves the last cell empty.
        ({"description": None}, "img-1,Base image,3,1.4,1.0,1.2,", True),
        ({"description": ""}, "img-1,Base image,3,1.4,1.0,1.2,", True),
        (
            {"order": None, "version": None, "min_app_version": None, "rec_app_version": None},
            "img-1,Base image,None,None,None,None,Python 3.12",
            True,
        ),
        ({"name": "multi\rline"}, "img-1,multi line,3,1.4,1.0,1.2,Python 3.12", True),
        ({"name": None}, "img-1,None,3,1.4,1.0,1.2,Python 3.12", True),  # a template without a name
        # The other cells keep their commas, and the representation falls back to the line.
        ({"instance_template_id": "img,1"}, "img,1,Base image,3,1.4,1.0,1.2,Python 3.12", False),
        ({"version": "1,4"}, "img-1,Base image,3,1,4,1.0,1.2,Python 3.12", False),
        ({"min_app_version": "1,0"}, "img-1,Base image,3,1.4,1,0,1.2,Python 3.12", False),
        ({"rec_app_version": "1,2"}, "img-1,Base image,3,1.4,1.0,1,2,Python 3.12", False),
    ],
)
def test_image_line_and_representation(fields, line, paired, sdk_logs):
    image = WorkerImage(template(**fields))
    assert str(image) == line
    sdk_logs.clear()
    text = repr(image)
    records = [(r.levelname, r.getMessage()) for r in sdk_logs.records]
    assert (text, records) == (
        (pairs(IMAGE_HEADER, line), []) if paired else (line, [("WARNING", FALLBACK.format("WorkerImage"))])
    )


def test_an_empty_description_ends_the_representation_with_a_bare_item():
    assert repr(WorkerImage(template(description=None))).split("\n")[-1] == "description: "


def test_the_image_properties_keep_what_the_line_replaces():
    image = WorkerImage(template(name="a, b", description="c,\nd"))
    assert (image.name, image.description) == ("a, b", "c,\nd")


@pytest.mark.parametrize(
    "record",
    [
        WorkerSize(SimpleNamespace(instance_type="x", cpu_cores=1.0, memory_gb=1.0, gpu_cores=0.0, default=False)),
        WorkerImage(
            SimpleNamespace(
                instance_template_id="i", name="n", description="d", order=1, version="v", min_app_version="m"
            )
        ),
    ],
)
def test_a_missing_field_reaches_the_caller(record):
    with pytest.raises(AttributeError):
        str(record)
    with pytest.raises(AttributeError):
        repr(record)
