#!/usr/bin/env python3
"""make bench, the readers' part: how long a writer waits while readers loop,
and how much memory mbtool's listings take on a large base.

    python3 bench/readers.py --build build-bench [--mbtool PATH] [--json OUT]

1. Posts beside looping checks: CHECKS processes each run `mbtool check` on
   a base of 30,000 messages in a loop while one writer makes POSTS posts
   with `mbtool post`, one after another. Each post's wall time is measured
   (a whole process: start, wait for the status region, the add, exit); the
   target is every post within 1 s. The checks must all find the base sound
   although messages are added under them.
2. Peak memory: the largest resident set (/usr/bin/time's "Maximum resident
   set size") of mbtool list, list --json, read --json (READS messages),
   check and check --json on bases of 200,000 and 1,000,000 messages, output
   to /dev/null; the target is at most 16 MiB each.
3. The same for mbtool read and read --json of one message whose text is
   24 MiB: plain lines, control bytes (escaped as \\u00XX in JSON) and
   box-drawing characters (3 bytes each in UTF-8); the target is 16 MiB.

Nothing here asserts a figure: a missed target is printed as "missed".
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

CHECKS = 8
POSTS = 50
CHECK_BASE = 30000
MEMORY_BASES = (200000, 1000000)
READS = 20000
POST_TARGET_S = 1.0
MEMORY_TARGET_KIB = 16 * 1024
BASE_FILES = ("SHD", "SDT", "SID", "SDA", "SHA")


def log(text):
    print(text, file=sys.stderr, flush=True)


def pristine_base(programs, data, messages):
    """The base path of a base of `messages` messages, written once."""
    directory = os.path.join(data, "readers-%d" % messages)
    base = os.path.join(directory, "MAIL")
    stamp = os.path.join(directory, "STAMP")
    if not os.path.exists(stamp):
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        log("bench-base: writing a base of %d messages" % messages)
        subprocess.run([os.path.join(programs, "bench-base"), str(messages), base], check=True)
        with open(stamp, "w") as f:
            f.write("%d\n" % messages)
    return base


def copy_base(base, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for ext in BASE_FILES:
        shutil.copyfile(base + "." + ext, os.path.join(work, "MAIL." + ext))
    return os.path.join(work, "MAIL")


def posts_beside_checks(mbtool, base):
    stop = threading.Event()
    checks = []  # exit statuses
    lock = threading.Lock()

    def loop():
        while not stop.is_set():
            r = subprocess.run([mbtool, "check", base], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            with lock:
                checks.append(r.returncode)

    threads = [threading.Thread(target=loop) for _ in range(CHECKS)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # every loop under way
    waits, failed = [], 0
    for n in range(POSTS):
        cmd = [mbtool, "post", base, "--to", "User %d" % n, "--to-number", str(n + 1),
               "--from", "Sysop", "--from-number", "1", "--subject", "Beside the checks"]
        start = time.monotonic()
        r = subprocess.run(cmd, input=b"A notice posted while checks run.\r\n",
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        waits.append(time.monotonic() - start)
        failed += r.returncode != 0
    stop.set()
    for t in threads:
        t.join()
    final = subprocess.run([mbtool, "check", base], capture_output=True, text=True)
    return {
        "checks": CHECKS,
        "posts": POSTS,
        "posts_failed": failed,
        "post_max_s": max(waits),
        "post_median_s": statistics.median(waits),
        "posts_within_target": sum(w <= POST_TARGET_S for w in waits),
        "checks_run": len(checks),
        "checks_not_sound": sum(c != 0 for c in checks),
        "final_check": final.stdout.strip().splitlines()[-1] if final.stdout else final.stderr,
    }


def peak_memory(mbtool, base):
    numbers = [str(n) for n in range(1, READS + 1)]
    commands = [
        ("list", ["list", base]),
        ("list --json", ["list", "--json", base]),
        ("read --json (%d messages)" % READS, ["read", "--json", base] + numbers),
        ("check", ["check", base]),
        ("check --json", ["check", "--json", base]),
    ]
    return measure_peaks(mbtool, commands)


def measure_peaks(mbtool, commands):
    """Each command's peak resident set, time and exit status."""
    out = {}
    for name, args in commands:
        start = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", mbtool] + args,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.monotonic() - start
        kib = int(r.stderr.strip().splitlines()[-1])
        out[name] = {"peak_kib": kib, "seconds": seconds, "status": r.returncode}
    return out


# Texts of one 24 MiB message each: plain lines, bytes JSON escapes as
# \u00XX (the control characters), and bytes that become 3-byte UTF-8 (the
# box-drawing characters of code page 437).
LARGE_TEXT = 24 * 1024 * 1024
LARGE_KINDS = (
    ("plain text", b"The quick brown fox jumps over the lazy dog.\r\n"),
    ("control bytes", bytes(range(1, 32)) + b"\x7f"),
    ("box drawing", bytes(range(0xB0, 0xE0))),
)


def large_message_base(mbtool, data):
    """A base holding one 24 MiB message of each kind, numbered 1 to 3."""
    base = os.path.join(data, "large-messages")
    if os.path.exists(base + ".SHD"):
        return base
    subprocess.run([mbtool, "create", "--force", base], check=True)
    for name, pattern in LARGE_KINDS:
        body = os.path.join(data, "large-body")
        with open(body, "wb") as f:
            f.write((pattern * (LARGE_TEXT // len(pattern) + 1))[:LARGE_TEXT])
        subprocess.run([mbtool, "post", base, "--to", "A", "--to-number", "1", "--from", "S",
                        "--from-number", "2", "-s", name, "-b", body, "--no-sync"],
                       check=True, stdout=subprocess.DEVNULL)
        os.remove(body)
    return base


def large_message_memory(mbtool, base):
    commands = []
    for number, (name, _) in enumerate(LARGE_KINDS, start=1):
        commands.append(("read (%s)" % name, ["read", base, str(number)]))
        commands.append(("read --json (%s)" % name, ["read", "--json", base, str(number)]))
    return measure_peaks(mbtool, commands)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--mbtool", default="", help="the mbtool to measure (default: the build's)")
    parser.add_argument("--json", default="", help="file for the figures (default: in the build)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    programs = os.path.join(build, "bench")
    mbtool = args.mbtool or os.path.join(build, "bin", "mbtool")
    data = os.path.join(build, "bench-data")
    os.makedirs(data, exist_ok=True)

    log("posts beside %d looping checks on %d messages" % (CHECKS, CHECK_BASE))
    work = copy_base(pristine_base(programs, data, CHECK_BASE), os.path.join(data, "work-readers"))
    posts = posts_beside_checks(mbtool, work)
    memory = {}
    for size in MEMORY_BASES:
        log("peak memory of the listings on %d messages" % size)
        memory[size] = peak_memory(mbtool, pristine_base(programs, data, size))

    log("peak memory of read on one message of %d MiB" % (LARGE_TEXT // (1024 * 1024)))
    large = large_message_memory(mbtool, large_message_base(mbtool, data))

    figures = {"posts_beside_checks": posts, "peak_memory": memory,
               "peak_memory_large_message": large}
    with open(args.json or os.path.join(build, "bench-readers.json"), "w") as f:
        json.dump(figures, f, indent=2)

    def verdict(ok):
        return "met" if ok else "missed"

    print()
    print("Posts beside %d looping checks (%d messages): %d posts, %d failed" %
          (CHECKS, CHECK_BASE, POSTS, posts["posts_failed"]))
    print("  each post (whole process): median %.3f s, longest %.3f s; %d of %d within %.0f s: %s" %
          (posts["post_median_s"], posts["post_max_s"], posts["posts_within_target"], POSTS,
           POST_TARGET_S, verdict(posts["posts_within_target"] == POSTS and
                                  posts["posts_failed"] == 0)))
    print("  checks meanwhile: %d, %d not finding the base sound; afterwards: %s" %
          (posts["checks_run"], posts["checks_not_sound"], posts["final_check"]))
    for size, commands in memory.items():
        print("Peak memory on %d messages (target %d KiB):" % (size, MEMORY_TARGET_KIB))
        for name, m in commands.items():
            print("  mbtool %-28s %7d KiB  %6.2f s  exit %d  %s" %
                  (name, m["peak_kib"], m["seconds"], m["status"],
                   verdict(m["peak_kib"] <= MEMORY_TARGET_KIB)))
    print("Peak memory reading one message of %d MiB (target %d KiB):" %
          (LARGE_TEXT // (1024 * 1024), MEMORY_TARGET_KIB))
    for name, m in large.items():
        print("  mbtool %-28s %7d KiB  %6.2f s  exit %d  %s" %
              (name, m["peak_kib"], m["seconds"], m["status"],
               verdict(m["peak_kib"] <= MEMORY_TARGET_KIB)))


if __name__ == "__main__":
    main()
