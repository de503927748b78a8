"""File status list benchmark: LocalDataset.get_file_status over 20,000 files (200 folders of 100, two levels),
against the same walk written in Python over os.scandir, both building the same FileStatus list.
Run: .venv/bin/python bench/bench_file_status.py
"""

import os
import stat
import tempfile

from norvanecore.api_def import FileStatus
from norvanecore.core_spec import CoreSpec
from norvanecore.local_dataset import LocalDataset
from timing import best_of


def make_tree(root, folders=200, files=100):
    for f in range(folders):
        folder = os.path.join(root, f"group{f // 20:02}", f"part{f:03}")
        os.makedirs(folder)
        for i in range(files):
            with open(os.path.join(folder, f"file{i:03}.csv"), "w") as out:
                out.write("a,b\n")


def scandir_walk(path):
    """The walk in Python: sorted names, links followed, hidden folders and ignored endings left out."""
    out = []
    endings = tuple(CoreSpec.SYNC_IGNORED_FILE_TYPES)
    with os.scandir(path) as it:
        entries = sorted(it, key=lambda e: e.name)
    for e in entries:
        try:
            st = e.stat()
        except OSError:
            out.append(FileStatus(file_path=e.path, file_size=-1, file_epoch=-1.0))
            continue
        if stat.S_ISDIR(st.st_mode):
            if not e.name.startswith("."):
                out.extend(scandir_walk(e.path))
        elif not e.path.endswith(endings):
            out.append(FileStatus(file_path=e.path, file_size=st.st_size, file_epoch=st.st_mtime))
    return out


def main():
    with tempfile.TemporaryDirectory() as root:
        make_tree(root)
        ours, reference = LocalDataset.get_file_status(root, True), scandir_walk(root)
        assert ours == reference and len(ours) == 20000
        cpp = best_of(lambda: LocalDataset.get_file_status(root, True), repeat=5)
        py = best_of(lambda: scandir_walk(root), repeat=5)
        print(
            f"get_file_status, 20,000 files: {cpp * 1e3:.1f} ms; os.scandir walk in Python: {py * 1e3:.1f} ms; "
            f"ratio (Python / C++) {py / cpp:.2f}"
        )


if __name__ == "__main__":
    main()
