#!/usr/bin/env python3
"""make bench: writes the data set, runs every measure beside its floor in one
run on the same page-cached files, and prints one table of ratios and the
tables of the growth series.

    python3 bench/report.py --build build-bench [--results-md bench/RESULTS.md]

The build tree must hold the benchmark programs (configured with
-DDUNMARK_BENCH=ON). The run's figures go to BUILD/bench-results.json, the
tables to BUILD/bench-table.txt and BUILD/bench-series.md, the plots (made by
bench/plot.py with matplotlib) to BUILD/bench-plots/. With --results-md the
series tables replace the generated part of that file and the plots are also
written beside it, in plots/. Nothing here asserts a duration: a missed target
is printed as "missed" and the run still succeeds.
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
DUE_SIZES = (0, 10, 100, 1000)
DUE = DUE_SIZES[-1]
SCAN_SIZES = (1000, 4000, 16000, 65535)
DELIVERY_SIZES = (1000, 10000, 100000, 1000000)
TABLE_SIZES = (10000, 30000, 100000, 300000, 1000000)
LOOKUP_SIZES = (10, 100, 1000, 10000, 100000, 1000000)
BASE_FILES = ("SHD", "SDT", "SID", "SDA", "SHA")
# The benchmarks of the durable delivery and its floor (the second argument 1).
DURABLE_RUNS = "^BM_Delivery(Floor)?/[0-9]+/1$"
JOB_BASE = 100000
RECORD = 834
# The largest spread of a per-unit ratio over the sizes of a series, against
# the smallest size's ratio, that still counts as flat (bench/plot.py checks).
FLAT = 1.3


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


# ------------------------------------------------------------ google benchmark

def google_benchmarks(bench, data, repetitions, min_time, bench_filter):
    cmd = [bench, "--data=" + data, "--benchmark_format=json",
           "--benchmark_repetitions=%d" % repetitions,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_report_aggregates_only=true"]
    if min_time:
        cmd.append("--benchmark_min_time=%s" % min_time)
    if bench_filter:
        cmd.append("--benchmark_filter=%s" % bench_filter)
    log("running " + " ".join(cmd))
    out = run(cmd, stdout=subprocess.PIPE).stdout
    results = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("error_occurred"):
            raise SystemExit("benchmark %s failed: %s" % (entry["name"], entry.get("error_message")))
        # The median of the repetitions; a single repetition has no aggregates.
        if entry.get("aggregate_name") == "median" or (
                repetitions == 1 and entry.get("run_type") == "iteration"):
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


SYNCS = ("fdatasync", "fsync")


# ------------------------------------------------------------ whole job

def base_lengths(base_dir):
    return {ext: os.path.getsize(os.path.join(base_dir, "MAIL." + ext)) for ext in BASE_FILES}


def reset_job(data, work, due):
    """A job directory: the job's configuration, notice and user file, and the
    base of 100,000 messages, copied once and then cut back to it (a job only
    appends to the base and rewrites its status). Every base file is synced, so
    no write-back of the copy falls into the run."""
    pristine = os.path.join(data, "base-%d" % JOB_BASE)
    job = os.path.join(data, "job-%d" % due)
    mail = os.path.join(work, "mail")
    os.makedirs(mail, exist_ok=True)
    for name in ("DUNMRK.CFG", "NOTICE.TXT"):
        shutil.copy(os.path.join(job, name), work)
    for name in ("DUNMRK.SSS", "CONSOLE.TXT"):
        if os.path.exists(os.path.join(work, name)):
            os.unlink(os.path.join(work, name))
    link = os.path.join(work, "data")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.path.join(job, "data"), link)
    for name in os.listdir(mail):
        if name.upper().rsplit(".", 1)[-1] not in BASE_FILES:
            os.unlink(os.path.join(mail, name))
    for ext, length in base_lengths(pristine).items():
        source = os.path.join(pristine, "MAIL." + ext)
        target = os.path.join(mail, "MAIL." + ext)
        if not os.path.exists(target) or os.path.getsize(target) < length:
            shutil.copy(source, target)
        else:
            os.truncate(target, length)
    with open(os.path.join(pristine, "MAIL.SHD"), "rb") as f:
        region = f.read(32)
    fd = os.open(os.path.join(mail, "MAIL.SHD"), os.O_WRONLY)
    try:
        os.pwrite(fd, region, 0)
    finally:
        os.close(fd)
    for ext in BASE_FILES:
        fd = os.open(os.path.join(mail, "MAIL." + ext), os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def settle(path):
    """Puts `path` on the disk, as a day's run finds the report of the run before
    (a run's truncation of DUNMRK.SSS would otherwise wait for the last
    run's write-back)."""
    if os.path.exists(path):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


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
    for at in range(20 * JOB_BASE, len(sid) - 19, 20):
        header = int.from_bytes(sid[at + 8:at + 12], "little")
        sid[at + 16:at + 20] = bytes(4)
        shd[header + 20:header + 24] = bytes(4)
        shd[header + 26:header + 30] = bytes(4)
    return files


def same_job(a, b):
    """Where two job directories differ: console, report, base files."""
    def console(work):
        with open(os.path.join(work, "CONSOLE.TXT"), "rb") as f:
            return [line for line in f.read().split(b"\n") if not line.startswith(b"Todays Date")]

    def report(work):
        path = os.path.join(work, "DUNMRK.SSS")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()
    problems = []
    if console(a) != console(b):
        problems.append("console")
    if report(a) != report(b):
        problems.append("DUNMRK.SSS")
    base_a, base_b = masked_base(a), masked_base(b)
    problems += ["MAIL." + ext for ext in BASE_FILES if base_a[ext] != base_b[ext]]
    return problems


def run_jobs(jobs, rounds, runner, data, work):
    """Runs every job of `jobs` ({name: (command, due)}) `rounds` times, in
    turn and in alternating order, each on a fresh job directory. Returns the
    times, the peak sizes and, per due count, the directory of each job's last
    run (for the comparison of what they wrote)."""
    times = {name: [] for name in jobs}
    rss = {name: [] for name in jobs}
    dirs = {name: os.path.join(work, "job-" + name) for name in jobs}
    names = list(jobs)
    for round_ in range(rounds):
        order = names if round_ % 2 == 0 else names[::-1]
        for name in order:
            cmd, due = jobs[name]
            reset_job(data, dirs[name], due)
            t, kib = timed(runner, dirs[name], cmd)
            times[name].append(t)
            rss[name].append(kib)
            # What a job without syncs left for the write-back is written
            # now, not during the next job's run.
            os.sync()
    return times, rss, dirs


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


def filesystem(path):
    try:
        out = run(["df", "-T", path], stdout=subprocess.PIPE, text=True).stdout.split("\n")[1]
        return out.split()[1]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def machine(build, python, data):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            memory = ", %.0f GiB memory" % (kib / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        pass
    uname = " ".join(platform.uname())
    load = os.getloadavg()
    return [
        "date:    " + datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "uname:   " + run(["uname", "-a"], stdout=subprocess.PIPE, text=True).stdout.strip()
        if shutil.which("uname") else "uname:   " + uname,
        "cpu:     %s, %d cores online%s" % (cpu, os.cpu_count() or 0, memory),
        "disk:    %s (the data set's file system)" % filesystem(data),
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
    parser.add_argument("--rounds", type=int, default=9, help="runs of each whole job")
    parser.add_argument("--scan-rounds", type=int, default=31,
                        help="runs of the whole-process scan and its floors")
    parser.add_argument("--min-time", default="0.3", help="--benchmark_min_time per repetition")
    parser.add_argument("--filter", default="", help="--benchmark_filter (for trial runs)")
    parser.add_argument("--python", default="/usr/bin/python3" if os.path.exists(
        "/usr/bin/python3") else sys.executable, help="interpreter for the script's job")
    parser.add_argument("--results-md", default="",
                        help="RESULTS.md whose series tables (and plots/) to rewrite")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    here = os.path.dirname(os.path.abspath(__file__))
    programs = os.path.join(build, "bench")
    dunmark = os.path.join(build, "bin", "dunmark")
    nosync_job = os.path.join(programs, "bench-job")
    bench = os.path.join(programs, "dunmark-bench")
    runner = os.path.join(programs, "bench-run")
    data = os.path.join(build, "bench-data")
    work = os.path.join(data, "work")
    os.makedirs(work, exist_ok=True)

    run([os.path.join(programs, "bench-gen"), data])

    # Google Benchmark, every measure and its floor interleaved; the durable
    # deliveries (whose syncs keep the disk and the journal busy) in a run of
    # their own after the others.
    if args.filter:
        gb = google_benchmarks(bench, data, args.repetitions, args.min_time, args.filter)
    else:
        gb = google_benchmarks(bench, data, args.repetitions, args.min_time, "-" + DURABLE_RUNS)
        gb.update(google_benchmarks(bench, data, args.repetitions, args.min_time, DURABLE_RUNS))

    def g(name):
        return gb.get(name)

    # System calls, counted by strace.
    log("counting system calls with strace")
    scan_dir = os.path.join(data, "scan-%d" % USERS)
    scan_calls = strace_counts([dunmark], cwd=scan_dir)
    have_strace = scan_calls is not None
    floor_scan_calls = {}
    post_calls = {}
    if have_strace:
        for size in (2048, 65536):
            floor_scan_calls[size] = strace_counts(
                [bench, "--data=" + data, "--scan-floor=%d" % size])
        for side in ("library", "floor", "library-durable", "floor-durable", "floor-bare"):
            none = strace_counts([bench, "--data=" + data, "--posts=" + side, "--count=0"])
            many = strace_counts([bench, "--data=" + data, "--posts=" + side, "--count=200"])
            post_calls[side] = (per(many, none, 200), per(many, none, 200, SYNCS))

    # Whether the notifier's deliveries sync, and whether the library can
    # turn that off (bench-job makes no syncs then).
    job_calls = {}
    if have_strace:
        for name, cmd in (("dunmark", [dunmark]), ("bench-job", [nosync_job])):
            cwd = os.path.join(work, "job-probe")
            reset_job(data, cwd, 10)
            job_calls[name] = strace_counts(cmd, cwd=cwd)
    notifier_syncs = have_strace and job_calls["dunmark"].get("fdatasync", 0) > 0
    nosync_works = notifier_syncs and sum(job_calls["bench-job"].get(n, 0) for n in SYNCS) == 0

    # The whole job: for every number of users due, dunmark and the script,
    # and both durable.
    script = os.path.join(here, "dunmark.py")
    jobs = {}
    for due in DUE_SIZES:
        plain_dunmark = [nosync_job] if nosync_works else [dunmark]
        jobs["plain-dunmark-%d" % due] = (plain_dunmark, due)
        jobs["plain-python-%d" % due] = ([args.python, script], due)
        if notifier_syncs:
            jobs["durable-dunmark-%d" % due] = ([dunmark], due)
        jobs["durable-python-%d" % due] = ([args.python, script, "--durable"], due)
    log("running %d whole jobs %d times each" % (len(jobs), args.rounds))
    times, rss, dirs = run_jobs(jobs, args.rounds, runner, data, work)
    matches = {}
    for due in DUE_SIZES:
        for kind in ("plain", "durable"):
            a, b = "%s-dunmark-%d" % (kind, due), "%s-python-%d" % (kind, due)
            if a in dirs:
                matches["%s-%d" % (kind, due)] = same_job(dirs[a], dirs[b])
    # The scan floor as a program of its own (start-up and a fresh process
    # included, as a job has them): the first part of the job's floors.
    floor_program = [bench, "--data=" + data, "--scan-floor=65536"]
    # The scan as whole processes: dunmark over the 65,535 users against
    # both floors run as programs of their own, the read loop that decodes
    # nothing being the physical limit. The four are run in turn, round
    # after round, so a change of the machine's load meets all of them; the
    # second dunmark run finds DUNMRK.SSS empty, so its truncation frees no
    # block of the disk (what that costs depends on the file system).
    read_floor_program = [bench, "--data=" + data, "--scan-read-floor=65536"]
    report = os.path.join(scan_dir, "DUNMRK.SSS")
    scan_floor_runs, read_floor_runs, scan_program_runs, scan_empty_runs = [], [], [], []
    for _ in range(args.scan_rounds):
        scan_floor_runs.append(timed(runner, work, floor_program)[0])
        read_floor_runs.append(timed(runner, work, read_floor_program)[0])
        settle(report)
        scan_program_runs.append(timed(runner, scan_dir, [dunmark])[0])
        os.truncate(report, 0)
        settle(report)
        scan_empty_runs.append(timed(runner, scan_dir, [dunmark])[0])
    empty_rss = [timed(runner, work, [os.path.join(programs, "bench-empty")])[1]
                 for _ in range(args.rounds)]
    runtime_rss = [timed(runner, work, [os.path.join(programs, "bench-empty-runtime")])[1]
                   for _ in range(args.rounds)]
    # System calls of the scripts' jobs, to show what each side does.
    script_calls = {}
    if have_strace:
        for kind, extra in (("plain", []), ("durable", ["--durable"])):
            cwd = os.path.join(work, "job-probe")
            reset_job(data, cwd, 10)
            script_calls[kind] = strace_counts([args.python, script] + extra, cwd=cwd)
        reset_job(data, os.path.join(work, "job-probe"), DUE)
        job_calls["dunmark-%d" % DUE] = strace_counts([dunmark],
                                                      cwd=os.path.join(work, "job-probe"))
        # The same job with the library's syncs off, against the plain floor.
        if nosync_works:
            reset_job(data, os.path.join(work, "job-probe"), DUE)
            job_calls["bench-job-%d" % DUE] = strace_counts(
                [nosync_job], cwd=os.path.join(work, "job-probe"))
            job_calls["bench-job-scan"] = strace_counts([nosync_job], cwd=scan_dir)

    # ------------------------------------------------------------ figures
    results = {"series": {}, "machine": None}
    series = results["series"]

    # The scan: whole runs over n records beside both floors; the notifier's
    # read size (bytes per pread) picks the floor its target is set against.
    fixed = g("BM_ScanDunmark/0")
    fixed_floor = g("BM_ScanFloor/0/65536")
    scan_rows = []
    for n in SCAN_SIZES:
        m = g("BM_ScanDunmark/%d" % n)
        f2, f64 = g("BM_ScanFloor/%d/2048" % n), g("BM_ScanFloor/%d/65536" % n)
        if not (m and f2 and f64):
            continue
        scan_rows.append({
            "records": n, "run_s": seconds(m), "floor_2k_s": seconds(f2),
            "floor_64k_s": seconds(f64), "preads": m.get("preads", 0),
            "read_bytes": n * RECORD / m["preads"] if m.get("preads") else 0})
    read_size = 65536
    if scan_rows and scan_rows[-1]["read_bytes"] and scan_rows[-1]["read_bytes"] < 32768:
        read_size = 2048
    floor_key = "floor_64k_s" if read_size == 65536 else "floor_2k_s"
    for r in scan_rows:
        r["floor_s"] = r[floor_key]
        r["per_record_s"] = r["run_s"] / r["records"]
        r["floor_per_record_s"] = r["floor_s"] / r["records"]
        r["ratio"] = r["run_s"] / r["floor_s"]
        if fixed and fixed_floor:
            r["above_fixed_per_record_s"] = (r["run_s"] - seconds(fixed)) / r["records"]
            r["floor_above_fixed_per_record_s"] = (r["floor_s"] - seconds(fixed_floor)) / r["records"]
            r["ratio_above_fixed"] = (r["above_fixed_per_record_s"]
                                      / r["floor_above_fixed_per_record_s"])
    series["scan"] = {"read_size": read_size, "rows": scan_rows,
                      "fixed_s": seconds(fixed) if fixed else None,
                      "fixed_floor_s": seconds(fixed_floor) if fixed_floor else None,
                      "whole_process": {
                          "dunmark_s": statistics.median(scan_program_runs),
                          "dunmark_empty_report_s": statistics.median(scan_empty_runs),
                          "decode_floor_s": statistics.median(scan_floor_runs),
                          "read_floor_s": statistics.median(read_floor_runs)}}

    delivery_rows = []
    for n in DELIVERY_SIZES:
        m, f = g("BM_Delivery/%d/0" % n), g("BM_DeliveryFloor/%d/0" % n)
        if m and f:
            delivery_rows.append({"messages": n, "delivery_s": seconds(m), "floor_s": seconds(f),
                                  "ratio": seconds(m) / seconds(f),
                                  "syncs": m.get("syncs", 0), "syscalls": m.get("syscalls", 0),
                                  "floor_syscalls": f.get("syscalls", 0)})
    series["delivery"] = {"rows": delivery_rows}

    fit_rows = []
    for n in TABLE_SIZES:
        m, f = g("BM_FirstFit/%d" % n), g("BM_FirstFitFloor/%d" % n)
        if m and f:
            fit_rows.append({"entries": n, "first_fit_s": seconds(m), "floor_s": seconds(f),
                             "speed_ratio": seconds(f) / seconds(m),
                             "per_entry_s": seconds(m) / n, "floor_per_entry_s": seconds(f) / n})
    series["first_fit"] = {"rows": fit_rows}

    lookup_rows = []
    for n in LOOKUP_SIZES:
        m = g("BM_Lookup/%d" % n)
        if m:
            lookup_rows.append({"messages": n, "lookup_s": seconds(m),
                                "reads_mean": m["entry_reads"],
                                "reads_max": int(m["entry_reads_max"]), "bound": int(m["bound"]),
                                "syscalls": m.get("syscalls", 0)})
    series["lookup"] = {"rows": lookup_rows}

    plain_floor = g("BM_DeliveryFloor/%d/0" % JOB_BASE)
    bare_floor = g("BM_DeliveryFloor/%d/2" % JOB_BASE)
    durable_floor = g("BM_DeliveryFloor/%d/1" % JOB_BASE)
    durable_lib = g("BM_Delivery/%d/1" % JOB_BASE)
    plain_lib = g("BM_Delivery/%d/0" % JOB_BASE)
    scan_floor = statistics.median(scan_floor_runs)
    job_rows = []
    for due in DUE_SIZES:
        deliveries = due + (1 if due else 0)
        row = {"due": due, "deliveries": deliveries}
        for kind in ("plain", "durable"):
            for side in ("dunmark", "python"):
                key = "%s-%s-%d" % (kind, side, due)
                if key in times:
                    row["%s_%s_s" % (kind, side)] = statistics.median(times[key])
            match = matches.get("%s-%d" % (kind, due))
            row["%s_match" % kind] = None if match is None else not match
            row["%s_differs" % kind] = match or []
        if scan_floor is not None and plain_floor:
            row["plain_floor_s"] = scan_floor + deliveries * seconds(plain_floor)
        if scan_floor is not None and durable_floor:
            row["durable_floor_s"] = scan_floor + deliveries * seconds(durable_floor)
        job_rows.append(row)
    series["job"] = {"rows": job_rows, "scan_floor_program_s": scan_floor,
                     "notifier_syncs": notifier_syncs,
                     "nosync_works": nosync_works}

    # ------------------------------------------------------------ the table
    rows = []

    def row(measure, value, floor, ratio, target, ok):
        rows.append((measure, value, floor, ratio, target, "" if ok is None else verdict(ok)))

    big = next((r for r in scan_rows if r["records"] == USERS), None)
    if big:
        row("1 scan of 65,535 users, nobody due", fmt_time(big["run_s"]),
            fmt_time(big["floor_64k_s"]) + " (64 KiB reads)",
            "%.2fx" % (big["run_s"] / big["floor_64k_s"]), "<= 1.2x",
            big["run_s"] / big["floor_64k_s"] <= 1.2)
        row("  the same against 2 KiB reads", "", fmt_time(big["floor_2k_s"]) + " (2 KiB reads)",
            "%.2fx" % (big["run_s"] / big["floor_2k_s"]), "(report)", None)
    whole = series["scan"]["whole_process"]
    row("  whole processes: dunmark, the bare 64 KiB read loop", fmt_time(whole["dunmark_s"]),
        fmt_time(whole["read_floor_s"]) + " (reads only)",
        "%.2fx" % (whole["dunmark_s"] / whole["read_floor_s"]), "<= 1.3x",
        whole["dunmark_s"] / whole["read_floor_s"] <= 1.3)
    row("  the same, DUNMRK.SSS empty before the run (nothing to free)",
        fmt_time(whole["dunmark_empty_report_s"]), fmt_time(whole["read_floor_s"]),
        "%.2fx" % (whole["dunmark_empty_report_s"] / whole["read_floor_s"]), "(report)", None)
    row("  whole processes: the loop that decodes and dates each record", "",
        fmt_time(whole["decode_floor_s"]) + " (decode + localtime_r)",
        "%.2fx" % (whole["dunmark_s"] / whole["decode_floor_s"]), "(report)", None)
    if have_strace:
        floor_reads = floor_scan_calls[read_size].get("read", 0) / USERS
        row("  system calls per record (all / pread)",
            "%.4f / %.4f" % (scan_calls["total"] / USERS, scan_calls.get("pread64", 0) / USERS),
            "%.4f (read, %d KiB)" % (floor_reads, read_size // 1024), "", "(report)", None)

    if plain_lib and plain_floor:
        post, flo = seconds(plain_lib), seconds(plain_floor)
        row("2 one delivery into 100,000 messages", fmt_time(post), fmt_time(flo),
            "%.2fx" % (post / flo), "<= 1.3x", post / flo <= 1.3)
    if post_calls:
        lib, flo = post_calls["library"][0], post_calls["floor"][0]
        row("  system calls per delivery (strace)", "%.1f" % lib, "%.1f" % flo,
            "%.2fx" % (lib / flo), "<= 1.2x", lib / flo <= 1.2)
    if plain_lib and bare_floor:
        post, bare = seconds(plain_lib), seconds(bare_floor)
        calls = ""
        if post_calls:
            calls = ", %.1f calls" % post_calls["floor-bare"][0]
        row("  against the bare floor (no file checks, no in-flight mark)", "",
            fmt_time(bare) + calls, "%.2fx" % (post / bare), "(report)", None)
    if durable_floor:
        flo_d = seconds(durable_floor)
        if durable_lib or (notifier_syncs and not nosync_works):
            lib_d = seconds(durable_lib) if durable_lib else seconds(plain_lib)
            row("  durable delivery (syncs on)", fmt_time(lib_d), fmt_time(flo_d) + " (same syncs)",
                "%.2fx" % (lib_d / flo_d), "<= 1.3x", lib_d / flo_d <= 1.3)
            if plain_lib and durable_lib:
                share = (lib_d - seconds(plain_lib)) / lib_d
                row("  share of the durable delivery taken by syncs", "%.0f %%" % (100 * share),
                    "", "", "(report)", None)
        else:
            row("  durable delivery (syncs on)", "pending: the library makes no syncs",
                fmt_time(flo_d) + " (same syncs)", "", "<= 1.3x", None)
        if plain_floor:
            share_f = (flo_d - seconds(plain_floor)) / flo_d
            row("  share of the durable floor taken by syncs", "", "%.0f %%" % (100 * share_f), "",
                "(report)", None)
        if post_calls:
            lib_syncs = post_calls["library-durable"][1]
            row("  fdatasync per durable delivery (strace)", "%.1f" % lib_syncs,
                "%.1f" % post_calls["floor-durable"][1], "", "(report)", None)

    big_lookup = next((r for r in lookup_rows if r["messages"] == 1000000), None)
    if big_lookup:
        row("3 lookup by number, 1,000,000 entries", fmt_time(big_lookup["lookup_s"]) +
            " per lookup", "", "", "(report)", None)
    if lookup_rows:
        ok = all(r["reads_max"] <= r["bound"] for r in lookup_rows)
        row("  entry reads, max over n = 10 .. 1,000,000", "max - bound: %d" % max(
            r["reads_max"] - r["bound"] for r in lookup_rows), "ceil(log2 n) + 1", "",
            "<= bound", ok)

    big_fit = next((r for r in fit_rows if r["entries"] == 1000000), None)
    if big_fit:
        row("4 first fit over 1,000,000 P.SDA entries", fmt_time(big_fit["first_fit_s"]),
            fmt_time(big_fit["floor_s"]) + " (2 KiB reads)", "%.2fx" % big_fit["speed_ratio"],
            ">= 0.5x", big_fit["speed_ratio"] >= 0.5)

    # dunmark as it ships: durable when it syncs.
    key = "durable-dunmark-%d" % DUE if notifier_syncs else "plain-dunmark-%d" % DUE
    if key in rss:
        peak = max(rss[key])
        empty = statistics.median(empty_rss)
        row("5 peak resident size, 1,000 users due", "%.2f MiB" % (peak / 1024),
            "%.2f MiB (empty program)" % (empty / 1024), "+%.2f MiB" % ((peak - empty) / 1024),
            "<= +4 MiB", peak - empty <= 4096)
        runtime = statistics.median(runtime_rss)
        row("  against an empty program with the C++ runtime", "",
            "%.2f MiB" % (runtime / 1024), "+%.2f MiB" % ((peak - runtime) / 1024), "(report)",
            None)

    # The whole job against its floors: the scan floor as a program plus one
    # delivery floor per delivery. What each delivery of the job costs is
    # the job less the job with nobody due, over its deliveries.
    last = job_rows[-1]
    zero = job_rows[0] if job_rows[0]["due"] == 0 else None

    def per_delivery(kind):
        m, f = last.get("%s_dunmark_s" % kind), last.get("%s_floor_s" % kind)
        if zero is None or None in (m, f, zero.get("%s_dunmark_s" % kind),
                                    zero.get("%s_floor_s" % kind)):
            return None
        return ((m - zero["%s_dunmark_s" % kind]) / last["deliveries"],
                (f - zero["%s_floor_s" % kind]) / last["deliveries"])

    if "plain_dunmark_s" in last:
        label = ("6 whole job, 1,000 due, syncs off" if notifier_syncs
                 else "6 whole job, 1,000 due (no syncs)")
        job = last["plain_dunmark_s"]
        if "plain_floor_s" in last:
            row(label, fmt_time(job), fmt_time(last["plain_floor_s"]) + " (floors)",
                "%.2fx" % (job / last["plain_floor_s"]), "(report)", None)
        else:
            row(label, fmt_time(job), "", "", "(report)", None)
        each = per_delivery("plain")
        if each:
            row("  each delivery of the job", fmt_time(each[0]), fmt_time(each[1]),
                "%.2fx" % (each[0] / each[1]), "<= 1.3x", each[0] / each[1] <= 1.3)
    if "durable_dunmark_s" in last and "durable_floor_s" in last:
        job, floor = last["durable_dunmark_s"], last["durable_floor_s"]
        row("  whole job, 1,000 due, durable", fmt_time(job), fmt_time(floor) + " (floors)",
            "%.2fx" % (job / floor), "<= 1.1x", job / floor <= 1.1)
        each = per_delivery("durable")
        if each:
            row("  each delivery of the durable job", fmt_time(each[0]), fmt_time(each[1]),
                "%.2fx" % (each[0] / each[1]), "(report)", None)
    elif "durable_floor_s" in last:
        row("  whole job, 1,000 due, durable", "pending: dunmark makes no syncs",
            fmt_time(last["durable_floor_s"]) + " (floors)", "", "<= 1.1x", None)
    if "plain_python_s" in last and "plain_dunmark_s" in last:
        script_time = last["plain_python_s"]
        row("  the job as the plain script", fmt_time(script_time), "",
            "%.1fx dunmark's" % (script_time / last["plain_dunmark_s"]), "(report)", None)
    if have_strace and post_calls:
        floor_calls = post_calls["floor"][0]
        nosync = job_calls.get("bench-job-%d" % DUE)
        if nosync:
            calls = (nosync["total"] - job_calls["bench-job-scan"]["total"]) / (DUE + 1)
            row("  system calls per delivery in the job, syncs off", "%.1f" % calls,
                "%.1f" % floor_calls, "%.2fx" % (calls / floor_calls), "<= 1.2x",
                calls / floor_calls <= 1.2)
        jc = job_calls.get("dunmark-%d" % DUE)
        if jc:
            calls = (jc["total"] - scan_calls["total"]) / (DUE + 1)
            durable_floor_calls = floor_calls + post_calls["floor-durable"][1]
            row("  system calls per delivery in the durable job", "%.1f" % calls,
                "%.1f (with its syncs)" % durable_floor_calls,
                "%.2fx" % (calls / durable_floor_calls), "(report)", None)

    header = ("measure", "measured", "floor", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["  ".join(str(cell).ljust(w) for cell, w in zip(r, widths)).rstrip()
             for r in [header] + rows]
    lines.insert(1, "-" * len(lines[0]))

    def match_text(kind):
        found = [(due, matches.get("%s-%d" % (kind, due))) for due in DUE_SIZES]
        found = [(due, m) for due, m in found if m is not None]
        if not found:
            return "not run"
        bad = ["%d due: %s" % (due, ", ".join(m)) for due, m in found if m]
        return "yes" if not bad else "NO, differs in " + "; ".join(bad)

    notes = [
        "ratios: 1, 2, 6 measured / floor; 4 floor speed / measured speed",
        "medians of %d repetitions (Google Benchmark, interleaved; the durable deliveries in a "
        "run of their own) and of %d runs of each job" % (args.repetitions, args.rounds),
        "script: %s %s" % (args.python, script),
        "the jobs match the script's (console, DUNMRK.SSS, base with clocks masked): "
        "plain %s; durable %s" % (match_text("plain"), match_text("durable")),
    ]
    if have_strace:
        def syncs_per(calls, deliveries):
            return sum(calls.get(n, 0) for n in SYNCS) / deliveries
        sides = ["script %.1f, script --durable %.1f" % (
            syncs_per(script_calls["plain"], 11), syncs_per(script_calls["durable"], 11))]
        sides.append("dunmark %.1f" % syncs_per(job_calls["dunmark"], 11))
        if notifier_syncs:
            sides.append("dunmark with the library's syncs off %.1f"
                         % syncs_per(job_calls["bench-job"], 11))
        notes.append("fdatasync per delivery in a job of 10 due (strace): " + ", ".join(sides))
    else:
        notes.append("strace is not installed: system-call counts are left out")
    if not notifier_syncs:
        notes.append("dunmark makes no syncs yet: its job is the one without syncs, and the "
                     "durable comparison waits for them")
    results["machine"] = machine(build, args.python, data)
    results["table"] = lines
    results["notes"] = notes
    results["flat_limit"] = FLAT
    table = "\n".join(lines + [""] + notes + [""] + results["machine"])
    print(table)
    with open(os.path.join(build, "bench-table.txt"), "w") as f:
        f.write(table + "\n")
    results_path = os.path.join(build, "bench-results.json")
    with open(results_path, "w") as f:
        json.dump(results, f, indent=1)

    # The series tables and plots, from the JSON just written.
    plot = os.path.join(here, "plot.py")
    cmd = [plot_python(args.python), plot, results_path, "--out", os.path.join(build, "bench-plots"),
           "--markdown", os.path.join(build, "bench-series.md")]
    if args.results_md:
        cmd += ["--results-md", os.path.abspath(args.results_md)]
    run(cmd)
    with open(os.path.join(build, "bench-series.md")) as f:
        series_md = f.read()
    at = series_md.find("### Scan")
    print("\n" + (series_md[at:] if at >= 0 else series_md))
    print("figures: %s, tables: %s, plots: %s/" % (
        results_path, os.path.join(build, "bench-series.md"), os.path.join(build, "bench-plots")))


def plot_python(preferred):
    """An interpreter that has matplotlib: this one, or Debian's."""
    for python in (sys.executable, preferred, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import matplotlib"], stderr=subprocess.DEVNULL).returncode == 0:
            return python
    raise SystemExit("report.py: matplotlib is needed for the plots (Debian: python3-matplotlib)")


if __name__ == "__main__":
    main()
