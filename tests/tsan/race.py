"""The positive control of the ThreadSanitizer stage.

    race.py --build DIR   compiles racy_counter.c with -fsanitize=thread into DIR
    race.py               runs racy_counter.bump from 4 threads at once

Under a ThreadSanitizer interpreter the second form must be reported as a data race (with
halt_on_error=1 the process then exits non-zero); if it is not, the sanitizer is not live."""

import os
import subprocess
import sys
import sysconfig
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
THREADS = 4
STEPS = 5_000_000


def build(directory):
    os.makedirs(directory, exist_ok=True)
    target = os.path.join(directory, "racy_counter" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = sysconfig.get_config_var("CC").split()
    subprocess.run(
        compiler
        + ["-shared", "-fPIC", "-O1", "-g", "-fsanitize=thread", "-I" + sysconfig.get_paths()["include"]]
        + [os.path.join(HERE, "racy_counter.c"), "-o", target],
        check=True,
    )
    print("built", target)


def race():
    import racy_counter

    start = threading.Barrier(THREADS)

    def work():
        start.wait()
        racy_counter.bump(STEPS)

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("the racy counter ended at", racy_counter.bump(0), "of", THREADS * STEPS)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--build"]:
        build(sys.argv[2])
    else:
        race()
