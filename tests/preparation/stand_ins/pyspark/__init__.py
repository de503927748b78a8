"""Test stand-in for PySpark: just enough of its surface for the engine module,
recording what it is asked to do. Never shipped."""


class SparkConf:
    def __init__(self):
        self._settings = {}

    def set(self, key, value):
        self._settings[key] = value
        return self

    def get(self, key, default=None):
        return self._settings.get(key, default)

    def getAll(self):
        return list(self._settings.items())
