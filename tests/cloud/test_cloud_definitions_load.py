"""How cloud_spec loads: its namespace in order, the very objects it imports, one body per process,
a failed load that starts anew, and one interpreter per process. Each case runs in a fresh interpreter."""

import sys

import pytest

TABLE_1 = [
    "base64",
    "os",
    "datetime",
    "hashlib",
    "threading",
    "ABC",
    "abstractmethod",
    "copy",
    "Enum",
    "List",
    "Optional",
    "Union",
    "Tuple",
    "cast",
    "Any",
    "uuid4",
    "UUID",
    "WorkerFileConnConf",
    "ConnConf",
    "ConnConfFactory",
    "K8sConfig",
    "PresetConnectionConfiguration",
    "core_settings_glbl",
    "LogHub",
    "K8sTokenManager",
    "SSOError",
    "SysCmd",
]


def test_namespace_and_imported_objects(run_python):
    run = run_python(
        """
        import sys
        deliverables = ["core_settings", "log_hub", "token_desk", "webs_format"]
        print(any("norvanecore." + d in sys.modules for d in deliverables))
        import norvanecore.cloud_spec as cs
        print(" ".join(k for k in vars(cs) if not (k.startswith("__") and k != "__test__")))
        print(sorted(k for k in vars(cs) if k.startswith("__") and k != "__test__"))
        import abc, base64, copy, datetime, enum, hashlib, os, threading, typing, uuid
        from norvanecore import api_base, api_k8s, conf_model, core_settings, log_hub, token_desk, util, webs_format
        sources = [base64, os, datetime.datetime, hashlib, threading, abc.ABC, abc.abstractmethod, copy.copy,
                   enum.Enum, typing.List, typing.Optional, typing.Union, typing.Tuple, typing.cast, typing.Any,
                   uuid.uuid4, uuid.UUID, api_base.WorkerFileConnConf, api_base.ConnConf, api_base.ConnConfFactory,
                   api_k8s.K8sConfig, conf_model.PresetConnectionConfiguration, core_settings.core_settings_glbl,
                   log_hub.LogHub, token_desk.K8sTokenManager, util.SSOError, webs_format.SysCmd]
        print([n for n, o in zip(%r, sources) if getattr(cs, n) is not o])
        print(cs.__test__ == {}, type(cs.__test__) is dict, cs.__name__, cs.__builtins__ is vars(__builtins__))
    """
        % (TABLE_1,)
    ).check()
    loaded_before, names, dunders, mismatched, tail = run.stdout.splitlines()
    assert loaded_before == "False"
    first_classes = [
        "CloudRegion",
        "AWSRegion",
        "LocalRegion",
        "K8sRegion",
        "CloudRegions",
        "CloudInstanceFamily",
        "CloudInstanceTypeDef",
        "static_init",
        "CloudInstances",
    ]
    names = names.split()
    assert names[: len(TABLE_1)] == TABLE_1 and names[-1] == "__test__"
    assert names[len(TABLE_1) : len(TABLE_1) + len(first_classes)] == first_classes
    assert dunders == str(
        sorted(["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"])
    )
    assert mismatched == "[]" and tail == "True True norvanecore.cloud_spec True"


def test_one_module_and_one_body_per_process(run_python):
    run = run_python("""
        import importlib, sys
        import norvanecore.cloud_spec as first
        lock, records, region = first.CloudRegions._region_list_lock, first.CloudInstances.instance_type_list, first.CloudRegion
        print(first.CloudRegions._region_list is None, lock.acquire(blocking=False))
        lock.release()
        import norvanecore.cloud_spec as again
        del sys.modules["norvanecore.cloud_spec"]
        import norvanecore.cloud_spec as anew
        print(again is first, anew is first, anew.CloudRegion is region)
        print(anew.CloudRegions._region_list_lock is lock, anew.CloudInstances.instance_type_list is records)
        print(len(anew.CloudInstances.instance_type_list), sys.modules["norvanecore.cloud_spec"] is first)
        print(importlib.reload(first) is first, first.CloudRegion is region)
    """).check()
    assert run.stdout.split() == ["True", "True", "True", "True", "True", "True", "True", "69", "True", "True", "True"]


# The last import, SysCmd, is read from a stand-in module whose missing attribute runs `hook` first.
_HOOKED_LOAD = """
    import sys, types
    import norvanecore.webs_format as real
    stand_in = types.ModuleType("norvanecore.webs_format")
    stand_in.__spec__ = None
    def missing(name):
        if name != "SysCmd":
            raise AttributeError(name)
        return hook()
    stand_in.__getattr__ = missing
    sys.modules["norvanecore.webs_format"] = stand_in
"""


def test_a_failed_load_lets_go_of_its_module(run_python):
    run = run_python(
        _HOOKED_LOAD
        + """
    seen = []
    def hook():
        seen.append(sys.modules["norvanecore.cloud_spec"])
        raise AttributeError("SysCmd")
    try:
        import norvanecore.cloud_spec
    except ImportError as e:
        print(type(e).__name__, str(e).split(" (")[0])
    print("norvanecore.cloud_spec" in sys.modules, hasattr(seen[0], "SSOError"), hasattr(seen[0], "SysCmd"))
    sys.modules["norvanecore.webs_format"] = real
    import norvanecore.cloud_spec as cs
    print(cs is not seen[0], cs.SysCmd is real.SysCmd, len(cs.CloudInstances.instance_type_list), cs.__test__ == {})
    """
    ).check()
    failure, state, success = run.stdout.splitlines()
    assert failure == "ImportError cannot import name 'SysCmd' from 'norvanecore.webs_format'"
    assert state == "False True False" and success == "True True 69 True"


def test_a_class_kept_from_a_failed_load_still_reads_its_module(run_python):
    # The body fails at CloudRegions (its lock), after the region records exist; a caller keeps one.
    run = run_python("""
    import gc, hashlib, sys, threading, weakref
    real_lock, kept = threading.Lock, []
    def failing_lock():
        loading = sys.modules["norvanecore.cloud_spec"]
        kept.extend([loading.LocalRegion, weakref.ref(loading)])
        raise RuntimeError("no lock")
    threading.Lock = failing_lock
    try:
        import norvanecore.cloud_spec
    except RuntimeError as e:
        print(e)
    threading.Lock = real_lock
    gc.collect()
    local_region, failed_module = kept
    print(failed_module() is not None, local_region().hash_key == hashlib.md5(b"local-local").hexdigest())
    import norvanecore.cloud_spec as cs
    print(cs is not failed_module(), len(cs.CloudInstances.instance_type_list))
    """).check()
    assert run.stdout.splitlines() == ["no lock", "True True", "True 69"]


def test_the_body_refuses_another_module_object_while_one_exists(run_python):
    run = run_python(
        _HOOKED_LOAD
        + """
    def hook():
        loading = sys.modules.pop("norvanecore.cloud_spec")
        try:
            import norvanecore.cloud_spec
        except RuntimeError as e:
            print(type(e).__name__, e)
        finally:
            sys.modules["norvanecore.cloud_spec"] = loading
        return real.SysCmd
    import norvanecore.cloud_spec as cs
    print(cs.__test__ == {}, cs.SysCmd is real.SysCmd)
    """
    ).check()
    assert run.stdout.splitlines() == [
        "RuntimeError Module 'cloud_spec' has already been imported. Re-initialisation is not supported.",
        "True True",
    ]


@pytest.mark.xfail(
    sys.version_info >= (3, 13),
    strict=True,
    reason="open fault: on 3.13 a shared-GIL sub-interpreter's import and destruction leave the "
    "main interpreter's cloud_spec with its names cleared",
)
def test_a_second_interpreter_is_refused(run_python, tmp_path):
    out = tmp_path / "sub.txt"
    sub_code = (
        f"try:\n    import norvanecore.cloud_spec\n    result = 'loaded'\n"
        f"except ImportError as e:\n    result = type(e).__name__ + ': ' + str(e)\n"
        f"open({str(out)!r}, 'w').write(result)\n"
    )
    run = run_python(f"""
        try:                                         # 3.13 names the module _interpreters, its legacy config
            import _interpreters as interpreters     # the shared-GIL interpreter 3.12 made with isolated=False
            sub_config = dict(config="legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            sub_config = dict(isolated=False)
        import norvanecore.cloud_spec as cs
        sub = interpreters.create(**sub_config)
        interpreters.run_string(sub, {sub_code!r})
        interpreters.destroy(sub)
        print(len(cs.CloudInstances.instance_type_list), cs.CloudRegions.get_local_region().name)
    """).check()
    assert out.read_text() == (
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )
    assert run.stdout.split() == ["69", "local"]


@pytest.mark.parametrize(
    "name, metaclass, doc",
    [
        (
            "CloudRegion",
            "type",
            'A region a worker may run in: its cloud ("AWS", "k8s", "local"), name, long name and '
            "short\nname. Regions compare equal on cloud and name.",
        ),
        ("LocalRegion", "type", "\n    Local dataset system, the most primitive region\n    "),
        (
            "CloudRegions",
            "type",
            "The process-wide list of available regions: the Kubernetes regions of the settings, "
            "built\nwhen first asked for.",
        ),
        ("CloudInstanceFamily", "EnumType", "The families of machine types the catalogue groups them in."),
        (
            "CloudInstances",
            "type",
            "The built-in catalogue of machine types (`instance_type_list`), built from its rows "
            "when\nthe module loads.",
        ),
    ],
)
def test_metaclasses_and_docstrings(name, metaclass, doc):
    from norvanecore import cloud_spec as cs

    cls = getattr(cs, name)
    assert type(cls).__name__ == metaclass and cls.__doc__ == doc
