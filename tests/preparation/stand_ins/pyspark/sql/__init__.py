"""Stand-in for pyspark.sql: sessions, their builder and context."""

from pyspark import SparkConf


class _HadoopConf:
    def __init__(self):
        self.settings = {}

    def set(self, key, value):
        self.settings[key] = value


class _JavaContext:
    def __init__(self):
        self._hadoop = _HadoopConf()

    def hadoopConfiguration(self):
        return self._hadoop


class SparkContext:
    def __init__(self, conf):
        self._conf = conf
        self._jsc = _JavaContext()
        self.job_descriptions = []

    def getConf(self):
        return self._conf

    def setJobDescription(self, desc):
        self.job_descriptions.append(desc)


class SparkSession:
    # Set by a test: the next getOrCreate raises it.
    fail_create = None
    _active = None
    built = []

    def __init__(self, conf, app_name=None, master=None):
        self.conf = conf
        self.app_name = app_name
        self.master = master
        self.sparkContext = SparkContext(conf)
        self.stopped = False
        self.stop_error = None

    def stop(self):
        self.stopped = True
        if SparkSession._active is self:
            SparkSession._active = None
        if self.stop_error is not None:
            raise self.stop_error

    @classmethod
    def getActiveSession(cls):
        return cls._active

    class Builder:
        def __init__(self):
            self._app_name = None
            self._master = None
            self._conf = None

        def appName(self, name):
            self._app_name = name
            return self

        def master(self, url):
            self._master = url
            return self

        def config(self, key=None, value=None, conf=None):
            self._conf = conf
            return self

        def getOrCreate(self):
            if SparkSession.fail_create is not None:
                raise SparkSession.fail_create
            session = SparkSession(self._conf, self._app_name, self._master)
            SparkSession._active = session
            SparkSession.built.append(session)
            return session

    class _BuilderAccess:
        def __get__(self, obj, owner):
            return SparkSession.Builder()

    builder = _BuilderAccess()


def reset():
    SparkSession.fail_create = None
    SparkSession._active = None
    SparkSession.built = []


__all__ = ["SparkConf", "SparkSession", "SparkContext", "reset"]
