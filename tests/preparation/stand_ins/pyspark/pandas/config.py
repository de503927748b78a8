"""Stand-in for pyspark.pandas.config: options are recorded."""

options = {}


def set_option(key, value):
    options[key] = value
