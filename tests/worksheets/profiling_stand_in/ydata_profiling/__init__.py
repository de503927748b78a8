"""A recording stand-in for the profiling library: reports remember how they were
made, and to_file writes a small page holding the report's footer style rule twice.

``ProfileReport.calls`` lists ("new", data, kwargs), ("compare", report, other) and
("to_file", report, path) in call order; ``ProfileReport.fail_on`` names one of
those steps that raises ``RuntimeError(ProfileReport.fail_text)`` instead.
"""

PAGE = "<style>.footer-text{color: grey;}</style><p>{title}</p><style>.footer-text{margin: 0}</style>"


class ProfileReport:
    calls = []
    fail_on = None
    fail_text = "boom <b>&"

    def __init__(self, data, **kwargs):
        self._step("new", data, kwargs)
        self.data = data
        self.title = kwargs.get("title")
        self.compared_with = None

    @classmethod
    def _step(cls, name, *args):
        cls.calls.append((name, *args))
        if cls.fail_on == name:
            raise RuntimeError(cls.fail_text)

    def compare(self, other):
        self._step("compare", self, other)
        result = ProfileReport.__new__(ProfileReport)
        result.data, result.title, result.compared_with = self.data, f"{self.title} vs {other.title}", other
        return result

    def to_file(self, path):
        self._step("to_file", self, path)
        with open(path, "w") as f:
            f.write(PAGE.replace("{title}", self.title))
