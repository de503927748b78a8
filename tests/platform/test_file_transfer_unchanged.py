"""The unchanged-file test the skipping routes share, through each of them: one index over the target
statuses per transfer (each target record read once, however many files are sent), the first record of a
path deciding, exact text equality of paths, sizes compared as Python compares them, epochs strictly less
than 0.0001 s apart, and a missing source never unchanged."""

import os
import types
import unicodedata

import pytest

import norvanecore.file_transfer_route as ftr
from norvanecore.api_base import S3ConnConf
from norvanecore.core_spec import OPResult


class Gateway:
    """The worker side of an upload or a download: an upload stream opens and closes (its parts never reach
    here, the route's sending is recorded instead); a download records the worker paths asked for."""

    def __init__(self, moved):
        self.moved = moved

    def api_start_multipart_app_to_node(self, request, reconnect=True):
        return OPResult(success=True)

    def reset_multi_part_state(self):
        pass

    def api_stop_multipart_app_to_node(self):
        pass

    def api_start_multipart_node_to_app(self, request):
        # A download gets every byte of each file asked for, as its route's listing gave the size.
        self.moved.extend(request.node_path_list)
        sizes = {r.file_path: r.file_size for r in self.route.source_file_status_list}
        for path in request.node_path_list:
            if isinstance(sizes.get(path), int) and sizes[path] > 0:
                self.multi_part_node_to_app_receive_handler(b"x" * sizes[path], None, {"NODE_PATH": path})
        return OPResult(success=True)


class Upload(ftr.LocalToWorkerFileTransferRoute):
    def _send_file_in_chunks(self, source_path, path_for_target, modified_epoch=None):
        self.moved.append(source_path)


class S3:
    def __init__(self, moved):
        self.moved = moved

    def copy(self, copy_source, bucket, key, Callback=None):
        self.moved.append(copy_source["Key"])


CONF = S3ConnConf(s3_bucket="b", aws_region="us-east-1", aws_access_key_id="k", aws_secret_access_key="s")


def upload(src, dst, skip, moved):
    route = Upload(Gateway(moved), [], "/w", None, src, skip)
    route.moved = moved
    return route


def cloud_copy(src, dst, skip, moved):
    route = ftr.CloudToCloudFileTransferRoute(None, CONF, CONF, [], "w/", None, src, skip)
    route.s3_client = S3(moved)
    return route


def download(src, dst, skip, moved):
    route = ftr.NodeToLocalDatasetTransferRoute(Gateway(moved), [], dst, None, src, skip)
    route.webs_gateway.route = route
    return route


def local_copy(src, dst, skip, moved):
    # every copied file is reported to the progress callback
    return ftr.LocalToLocalDatasetTransferRoute([], dst, lambda path, size: moved.append(path), src, skip)


# Each route, and the target path its own rule gives a source path (under the source folder src).
ROUTES = {
    "upload": (upload, lambda p, src, dst: Upload._generate_path_for_target("/w", p, src)),
    "cloud copy": (
        cloud_copy,
        lambda p, src, dst: ftr.CloudToCloudFileTransferRoute._generate_path_for_target("w/", p, src),
    ),
    "download": (download, lambda p, src, dst: ftr.FileTransferRoute._generate_path_for_local(p, dst, src)),
    "local copy": (
        local_copy,
        lambda p, src, dst: ftr.LocalToLocalDatasetTransferRoute._generate_path_for_target(p, dst, src),
    ),
}


@pytest.fixture(params=list(ROUTES))
def run(request, tmp_path):
    """run(sources, targets, skip=True) -> the source files the route moved, as names in the source folder.
    Sources are (name, size, epoch); targets are (name, size, epoch), named by the route's own rule, or
    records taken as they are. The local copy gets real source files (their listed sizes are what counts)."""
    make, target_rule = ROUTES[request.param]
    src, dst = str(tmp_path / "src"), str(tmp_path / "dst")

    def go(sources, targets, skip=True):
        moved = []
        route = make(src, dst, skip, moved)
        route.source_file_status_list = []
        for name, size, epoch in sources:
            path = os.path.join(src, name)
            if request.param == "local copy" and size != -1:
                os.makedirs(src, exist_ok=True)
                with open(path, "wb") as f:
                    f.write(b"x")
            route.source_file_status_list.append(
                types.SimpleNamespace(file_path=path, file_size=size, file_epoch=epoch)
            )
        # a download without skipping asks for the listed paths themselves
        route.source_path_list = [r.file_path for r in route.source_file_status_list]
        route.target_file_status_list = [
            t
            if not isinstance(t, tuple)
            else types.SimpleNamespace(
                file_path=target_rule(os.path.join(src, t[0]), src, dst), file_size=t[1], file_epoch=t[2]
            )
            for t in targets
        ]
        route.transfer()
        return [os.path.relpath(p, src) for p in moved]

    go.target_of = lambda name: target_rule(os.path.join(src, name), src, dst)
    go.route = request.param
    return go


A = ("a.csv", 3, 0.0)  # from zero the differences are the offsets themselves, without rounding


@pytest.mark.parametrize(
    "target, moved",
    [
        (("a.csv", 3, 0.0), []),
        (("a.csv", 3, 0.00005), []),
        (("a.csv", 3, -0.0000999), []),
        (("a.csv", 3, 0.0001), ["a.csv"]),  # 0.0001 or more apart is changed
        (("a.csv", 3, -0.0001), ["a.csv"]),
        (("a.csv", 3, 0.0002), ["a.csv"]),
        (("a.csv", 4, 0.0), ["a.csv"]),
        (("a.csv", 3.0, 0.0), []),  # sizes compare as numbers
        (("a.csv", "3", 0.0), ["a.csv"]),
        (("a.csv", 3, 0), []),  # an integer epoch
        (("A.csv", 3, 0.0), ["a.csv"]),  # exact, case-sensitive text
        (("b.csv", 3, 0.0), ["a.csv"]),
    ],
)
def test_one_file_against_one_target(run, target, moved):
    assert run([A], [target]) == moved


def test_the_first_record_of_a_path_decides(run):
    assert run([A], [("a.csv", 4, 0.0), ("a.csv", 3, 0.0)]) == ["a.csv"]
    assert run([A], [("a.csv", 3, 0.0), ("a.csv", 4, 0.0)]) == []


def test_a_missing_source_is_never_unchanged(run):
    gone = ("gone.csv", -1, -1.0)
    if run.route == "local copy":  # the copy is attempted
        with pytest.raises(FileNotFoundError):
            run([gone], [gone])
    else:
        assert run([gone], [gone]) == ["gone.csv"]


def test_without_skipping_every_file_moves(run):
    assert run([A], [A], skip=False) == ["a.csv"]


def test_many_files_each_against_its_own_target(run):
    sources = [(f"f{i}.csv", i, float(i)) for i in range(300)]
    targets = [(f"f{i}.csv", i + (i % 3 == 0), float(i)) for i in reversed(range(0, 300, 2))]
    assert run(sources, targets) == [p for p, s, e in sources if int(p[1:-4]) % 2 or int(p[1:-4]) % 3 == 0]


class Counted:
    """A target record that counts the reads of its fields."""

    reads = 0

    def __init__(self, path, size, epoch):
        self._values = {"file_path": path, "file_size": size, "file_epoch": epoch}

    def __getattr__(self, name):
        if name in ("file_path", "file_size", "file_epoch"):
            Counted.reads += 1
            return self._values[name]
        raise AttributeError(name)


def test_the_target_list_is_read_once_per_transfer(run):
    sources = [(f"f{i}.csv", 1, 5.0) for i in range(200)]
    targets = [Counted(run.target_of(p), 1, 5.0) for p, _, _ in sources]
    Counted.reads = 0
    assert run(sources, targets) == []
    assert Counted.reads == 3 * len(targets)


class Loose(str):
    """A text that claims to equal every other and hashes like the target it is not."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __hash__(self):
        return hash(self.fake)


@pytest.mark.parametrize(
    "make_path, moved",
    [
        (lambda t: unicodedata.normalize("NFD", t), ["é.csv"]),  # another form of the same letters
        (lambda t: t + "/", ["é.csv"]),
        (lambda t: t.encode(), ["é.csv"]),  # bytes are no text
        (lambda t: None, ["é.csv"]),
        (lambda t: type("Same", (str,), {})(t), []),  # a str subclass of the very text matches
    ],
)
def test_paths_compare_as_exact_texts(run, make_path, moved):
    source = ("é.csv", 3, 1.0)
    target = unicodedata.normalize("NFC", run.target_of("é.csv"))
    record = types.SimpleNamespace(file_path=make_path(target), file_size=3, file_epoch=1.0)
    assert run([source], [record]) == moved


def test_a_text_subclass_s_own_equality_decides_nothing(run):
    loose = Loose("other")
    loose.fake = run.target_of("a.csv")
    assert run([A], [types.SimpleNamespace(file_path=loose, file_size=3, file_epoch=0.0)]) == ["a.csv"]


def test_an_epoch_that_is_no_number_fails_as_python_subtraction_does(run):
    with pytest.raises(TypeError):
        run([A], [("a.csv", 3, None)])
