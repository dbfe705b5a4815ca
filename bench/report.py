#!/usr/bin/env python3
"""make bench: writes the data set, runs every measure beside its floor in one
run on the same page-cached files, and prints one table of ratios.

    python3 bench/report.py --build build-bench

The build tree must hold the benchmark programs (configured with
-DDUNMARK_BENCH=ON). Nothing here asserts a duration: a missed target is
printed as "missed" and the run still succeeds.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile

USERS = 65535
DUE = 1000
BASE_FILES = ("SHD", "SDT", "SID", "SDA", "SHA")
SMALL_BASE = 100000


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


# ------------------------------------------------------------ google benchmark

def google_benchmarks(bench, data, repetitions, min_time):
    cmd = [bench, "--data=" + data, "--benchmark_format=json",
           "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_report_aggregates_only=true"]
    if min_time:
        cmd.append("--benchmark_min_time=%s" % min_time)
    log("running " + " ".join(cmd))
    out = run(cmd, stdout=subprocess.PIPE).stdout
    results = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("error_occurred"):
            raise SystemExit("benchmark %s failed: %s" % (entry["name"], entry.get("error_message")))
        if entry.get("aggregate_name") == "median":
            results[entry["run_name"]] = entry
    return results


def seconds(entry):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
    return entry["real_time"] * scale


# ------------------------------------------------------------ strace -c

def strace_counts(cmd, cwd=None):
    """System calls of one run of `cmd` as counted by strace -c: {name: calls}."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as trace:
        run(["strace", "-c", "-f", "-o", trace.name] + cmd, cwd=cwd, stdout=subprocess.DEVNULL)
        counts = {}
        for line in trace:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit():
                continue
            counts[fields[-1]] = int(fields[3])
        return counts


def per(counts_after, counts_before, n, names=None):
    def total(counts):
        if names is None:
            return counts.get("total", 0)
        return sum(counts.get(name, 0) for name in names)
    return (total(counts_after) - total(counts_before)) / n


# ------------------------------------------------------------ whole job

def reset_job(data, work):
    if os.path.isdir(work):
        shutil.rmtree(work)
    os.makedirs(os.path.join(work, "mail"))
    for name in ("DUNMRK.CFG", "NOTICE.TXT"):
        shutil.copy(os.path.join(data, "job", name), work)
    os.symlink(os.path.join(data, "job", "data"), os.path.join(work, "data"))
    for ext in BASE_FILES:
        shutil.copy(os.path.join(data, "base100k", "MAIL." + ext), os.path.join(work, "mail"))


def timed(runner, cwd, cmd):
    """(wall seconds, peak resident KiB) of one run; its console goes to CONSOLE.TXT."""
    out = run([runner, "-C", cwd, "-o", os.path.join(cwd, "CONSOLE.TXT"), "--"] + cmd,
              stdout=subprocess.PIPE, text=True).stdout.split()
    if out[2] != "0":
        raise SystemExit("%s exited with %s in %s" % (" ".join(cmd), out[2], cwd))
    return float(out[0]), int(out[1])


def masked_base(work):
    """The base's files with the two clock fields of every new message zeroed."""
    files = {}
    for ext in BASE_FILES:
        with open(os.path.join(work, "mail", "MAIL." + ext), "rb") as f:
            files[ext] = bytearray(f.read())
    sid, shd = files["SID"], files["SHD"]
    for at in range(20 * SMALL_BASE, len(sid) - 19, 20):
        header = int.from_bytes(sid[at + 8:at + 12], "little")
        sid[at + 16:at + 20] = bytes(4)
        shd[header + 20:header + 24] = bytes(4)
        shd[header + 26:header + 30] = bytes(4)
    return files


def same_job(a, b):
    """Whether two job directories hold the same console, report and base."""
    def console(work):
        with open(os.path.join(work, "CONSOLE.TXT"), "rb") as f:
            return [line for line in f.read().split(b"\n") if not line.startswith(b"Todays Date")]
    def report(work):
        with open(os.path.join(work, "DUNMRK.SSS"), "rb") as f:
            return f.read()
    problems = []
    if console(a) != console(b):
        problems.append("console")
    if report(a) != report(b):
        problems.append("DUNMRK.SSS")
    base_a, base_b = masked_base(a), masked_base(b)
    problems += ["MAIL." + ext for ext in BASE_FILES if base_a[ext] != base_b[ext]]
    return problems


# ------------------------------------------------------------ the table

def fmt_time(s):
    if s >= 1:
        return "%.2f s" % s
    if s >= 1e-3:
        return "%.2f ms" % (s * 1e3)
    return "%.2f us" % (s * 1e6)


def verdict(ok):
    return "met" if ok else "missed"


def compiler(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = dict(line.strip().split("=", 1) for line in f
                         if "=" in line and not line.startswith(("#", "//")))
    except OSError:
        return "unknown"
    cxx = cache.get("CMAKE_CXX_COMPILER:FILEPATH") or cache.get("CMAKE_CXX_COMPILER:STRING", "c++")
    version = run([cxx, "--version"], stdout=subprocess.PIPE, text=True).stdout.split("\n")[0]
    return "%s, %s build" % (version, cache.get("CMAKE_BUILD_TYPE:STRING", "?"))


def machine(build, python):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    uname = " ".join(platform.uname())
    load = os.getloadavg()
    return [
        "date:    " + datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "uname:   " + run(["uname", "-a"], stdout=subprocess.PIPE, text=True).stdout.strip()
        if shutil.which("uname") else "uname:   " + uname,
        "cpu:     %s, %d cores online" % (cpu, os.cpu_count() or 0),
        "load:    %.2f %.2f %.2f (1, 5, 15 min) at the end of the run" % load,
        "TZ:      " + (os.environ.get("TZ") or os.path.realpath("/etc/localtime")),
        "c++:     " + compiler(build),
        "python:  " + run([python, "--version"], stdout=subprocess.PIPE,
                          text=True).stdout.strip(),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=5, help="runs of each whole job")
    parser.add_argument("--min-time", default="0.3", help="--benchmark_min_time per repetition")
    parser.add_argument("--python", default="/usr/bin/python3" if os.path.exists(
        "/usr/bin/python3") else sys.executable, help="interpreter for the script's job")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    here = os.path.dirname(os.path.abspath(__file__))
    programs = os.path.join(build, "bench")
    dunmark = os.path.join(build, "bin", "dunmark")
    bench = os.path.join(programs, "dunmark-bench")
    runner = os.path.join(programs, "bench-run")
    data = os.path.join(build, "bench-data")
    work = os.path.join(data, "work")
    os.makedirs(work, exist_ok=True)

    run([os.path.join(programs, "bench-gen"), data])

    # 1-4: Google Benchmark, every measure and its floor interleaved.
    gb = google_benchmarks(bench, data, args.repetitions, args.min_time)

    # System calls, counted by strace.
    log("counting system calls with strace")
    scan_calls = strace_counts([dunmark], cwd=os.path.join(data, "scan"))
    floor_scan_calls = strace_counts([bench, "--data=" + data, "--scan-floor=2048"])
    post_calls = {}
    if scan_calls is not None:
        for side in ("library", "floor"):
            none = strace_counts([bench, "--data=" + data, "--posts=" + side, "--count=0"])
            many = strace_counts([bench, "--data=" + data, "--posts=" + side, "--count=1000"])
            post_calls[side] = per(many, none, 1000)

    # 5, 6: the whole job, dunmark and the script in turn, on fresh copies.
    log("running the whole job %d times each" % args.rounds)
    script = os.path.join(here, "dunmark.py")
    jobs = {"dunmark": ([dunmark], os.path.join(work, "job-dunmark")),
            "python": ([args.python, script], os.path.join(work, "job-python"))}
    times = {name: [] for name in jobs}
    rss = {name: [] for name in jobs}
    problems = None
    for round_ in range(args.rounds):
        order = ("dunmark", "python") if round_ % 2 == 0 else ("python", "dunmark")
        for name in order:
            cmd, cwd = jobs[name]
            reset_job(data, cwd)
            t, kib = timed(runner, cwd, cmd)
            times[name].append(t)
            rss[name].append(kib)
        if problems is None:
            problems = same_job(jobs["dunmark"][1], jobs["python"][1])
    empty_rss = [timed(runner, work, [os.path.join(programs, "bench-empty")])[1]
                 for _ in range(args.rounds)]
    runtime_rss = [timed(runner, work, [os.path.join(programs, "bench-empty-runtime")])[1]
                   for _ in range(args.rounds)]
    job_calls = None
    if scan_calls is not None:
        reset_job(data, jobs["dunmark"][1])
        job_calls = strace_counts([dunmark], cwd=jobs["dunmark"][1])

    # The table.
    rows = []

    def row(measure, value, floor, ratio, target, ok):
        rows.append((measure, value, floor, ratio, target, "" if ok is None else verdict(ok)))

    scan = seconds(gb["BM_ScanDunmark"])
    floor2k = seconds(gb["BM_ScanFloor/2048"])
    floor64k = seconds(gb["BM_ScanFloor/65536"])
    row("1 scan of 65,535 users, nobody due", fmt_time(scan), fmt_time(floor2k) + " (2 KiB reads)",
        "%.2fx" % (scan / floor2k), "<= 1.2x", scan / floor2k <= 1.2)
    row("  the same against 64 KiB reads", "", fmt_time(floor64k) + " (64 KiB reads)",
        "%.2fx" % (scan / floor64k), "(report)", None)
    if scan_calls is not None:
        row("  system calls per record (all / pread)",
            "%.3f / %.3f" % (scan_calls["total"] / USERS, scan_calls.get("pread64", 0) / USERS),
            "%.3f (read)" % (floor_scan_calls.get("read", 0) / USERS), "", "(report)", None)

    post = seconds(gb["BM_PostDelivery"])
    post_floor = seconds(gb["BM_PostFloor"])
    row("2 one delivery into 100,000 messages", fmt_time(post), fmt_time(post_floor),
        "%.2fx" % (post / post_floor), "<= 1.3x", post / post_floor <= 1.3)
    if post_calls:
        lib, flo = post_calls["library"], post_calls["floor"]
        row("  system calls per delivery (strace)", "%.1f" % lib, "%.1f" % flo,
            "%.2fx" % (lib / flo), "<= 1.2x", lib / flo <= 1.2)

    lookup = gb["BM_Lookup"]
    row("3 lookup by number, 1,000,000 entries", fmt_time(seconds(lookup)) + " per lookup", "",
        "", "(report)", None)
    row("  entry reads per lookup (mean / max)",
        "%.2f / %d" % (lookup["entry_reads"], lookup["entry_reads_max"]),
        "%d = ceil(log2 n) + 1" % lookup["bound"], "", "<= bound",
        lookup["entry_reads_max"] <= lookup["bound"])

    fit = seconds(gb["BM_FirstFit"])
    fit_floor = seconds(gb["BM_FirstFitFloor"])
    row("4 first fit over 1,000,000 P.SDA entries", fmt_time(fit),
        fmt_time(fit_floor) + " (2 KiB reads)", "%.2fx" % (fit_floor / fit), ">= 0.5x",
        fit_floor / fit >= 0.5)

    peak = max(rss["dunmark"])
    empty = statistics.median(empty_rss)
    row("5 peak resident size, 1,000 users due", "%.2f MiB" % (peak / 1024),
        "%.2f MiB (empty program)" % (empty / 1024), "+%.2f MiB" % ((peak - empty) / 1024),
        "<= +4 MiB", peak - empty <= 4096)
    runtime = statistics.median(runtime_rss)
    row("  against an empty program with the C++ runtime", "",
        "%.2f MiB" % (runtime / 1024), "+%.2f MiB" % ((peak - runtime) / 1024), "(report)", None)

    job = statistics.median(times["dunmark"])
    script_time = statistics.median(times["python"])
    row("6 whole job, 1,000 users due", fmt_time(job), fmt_time(script_time) + " (Python 3)",
        "%.1fx" % (script_time / job), ">= 20x", script_time / job >= 20)
    # What the job costs at the floors of its parts: no program that keeps
    # the seed's constraints runs it faster on this machine.
    job_floor = floor2k + (DUE + 1) * post_floor
    row("  the job at its floors (scan + 1,001 deliveries)", fmt_time(job_floor), "",
        "%.1fx" % (script_time / job_floor), "(report)", None)
    if job_calls is not None and scan_calls is not None:
        row("  system calls per delivery in the job", "%.1f" % (
            (job_calls["total"] - scan_calls["total"]) / (DUE + 1)), "", "", "(report)", None)

    header = ("measure", "measured", "floor", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["  ".join(str(cell).ljust(w) for cell, w in zip(r, widths)).rstrip()
             for r in [header] + rows]
    lines.insert(1, "-" * len(lines[0]))
    notes = [
        "ratios: 1, 2 measured / floor; 4 floor speed / measured speed; 6 script / dunmark",
        "medians of %d repetitions (Google Benchmark, interleaved) and of %d runs of each job"
        % (args.repetitions, args.rounds),
        "script: %s %s" % (args.python, script),
        "the script's job matches dunmark's (console, DUNMRK.SSS, base with clocks masked): "
        + ("yes" if not problems else "NO, differs in " + ", ".join(problems)),
    ]
    if scan_calls is None:
        notes.append("strace is not installed: system-call counts are left out")
    table = "\n".join(lines + [""] + notes + [""] + machine(build, args.python))
    print(table)
    with open(os.path.join(build, "bench-table.txt"), "w") as f:
        f.write(table + "\n")


if __name__ == "__main__":
    main()
