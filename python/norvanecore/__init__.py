"""norvanecore: the core library of the Norvane data and machine-learning platform.

Every module of the package is a compiled extension module (``norvanecore.log_hub``,
``norvanecore.core_spec``, ...). The plain Python modules beside them (``util`` and
the other small outside modules) are stand-ins for the platform's own modules of
those names, holding only what this package calls.
"""
