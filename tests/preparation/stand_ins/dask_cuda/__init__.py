"""Test stand-in for dask-cuda: a "CUDA" cluster that is a small in-process
Dask cluster, so the client side runs for real. Never shipped."""

from distributed import LocalCluster

instances = []


class LocalCUDACluster(LocalCluster):
    def __init__(self):
        super().__init__(n_workers=1, processes=False, dashboard_address=":0")
        instances.append(self)
