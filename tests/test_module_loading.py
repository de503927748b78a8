"""How the compiled modules load: what they take from other modules, and what a failure looks like."""


def test_missing_imported_name_fails_the_load_as_a_from_import(run_python):
    run = run_python("""
        import norvanecore.api_def as api_def
        del api_def.ModelConfig
        try:
            import norvanecore.steps
        except ImportError as e:
            print(type(e).__name__, e.name, str(e).split(" (")[0])
    """).check()
    assert run.stdout.strip() == "ImportError norvanecore.api_def cannot import name 'ModelConfig' from 'norvanecore.api_def'"


def test_classes_outlive_their_module(run_python):
    run = run_python("""
        import gc, sys
        import norvanecore
        from norvanecore import log_hub
        hub = log_hub.LogHub
        del sys.modules["norvanecore.log_hub"], norvanecore.log_hub, log_hub
        gc.collect()
        print(hub.get_default_log_level(), len(hub.generate_log_conf_dict(None, None, None, None, "")["loggers"]))
    """).check()
    assert run.stdout.split() == ["INFO", "16"]
