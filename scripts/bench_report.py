#!/usr/bin/env python3
"""Renders bench/README.md from Google Benchmark JSON results.

usage: bench_report.py RESULTS_DIR SOURCE_DIR
RESULTS_DIR holds NAME.json (and NAME.failed for a program that failed);
SOURCE_DIR holds NAME.cpp, whose leading comment describes the benchmark.
"""
import datetime
import json
import pathlib
import sys

SKIP = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
        "iterations", "real_time", "cpu_time", "time_unit", "family_index",
        "per_family_instance_index", "aggregate_name", "aggregate_unit", "error_occurred",
        "error_message", "label"}


def description(source: pathlib.Path) -> str:
    lines = []
    for line in source.read_text(encoding="utf-8").splitlines():
        if not line.startswith("//"):
            break
        lines.append(line[2:].strip())
    return " ".join(l for l in lines if l) or "(no description)"


def figure(v) -> str:
    if isinstance(v, float):
        if v.is_integer() and abs(v) < 1e15:
            return f"{int(v):,}"
        if abs(v) >= 1000:
            return f"{v:,.0f}"
        if v != 0 and (abs(v) >= 1e6 or abs(v) < 1e-3):
            return f"{v:.3e}"
        return f"{v:.4g}"
    return str(v)


def main() -> int:
    results, sources = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    print("# Benchmarks\n")
    print("Regenerate with `scripts/bench-report` (an optimised build; every figure below comes")
    print("from one run, each measured beside its baseline). A `ratio` compares the figure with")
    print("its baseline as each benchmark's description says.\n")
    first = next(iter(sorted(results.glob("*.json"))), None)
    if first is not None:
        ctx = json.loads(first.read_text()).get("context", {})
        print(f"Run: {ctx.get('date', datetime.datetime.now().isoformat())}, "
              f"{ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, "
              f"library build {ctx.get('library_build_type', '?')}.\n")
    for src in sorted(sources.glob("*_bench.cpp")):
        name = src.stem
        print(f"## {name}\n")
        print(description(src) + "\n")
        if (results / f"{name}.failed").exists():
            print("**This program failed in the last run.**\n")
        path = results / f"{name}.json"
        if not path.exists():
            print("(not run)\n")
            continue
        rows = [b for b in json.loads(path.read_text()).get("benchmarks", [])
                if b.get("run_type") != "aggregate" or b.get("aggregate_name") == "median"]
        if not rows:
            print("(no rows)\n")
            continue
        keys = []
        for b in rows:
            for k in b:
                if k not in SKIP and k not in keys and isinstance(b[k], (int, float)):
                    keys.append(k)
        print("| row | time | " + " | ".join(keys) + " |")
        print("|---|---|" + "---|" * len(keys))
        for b in rows:
            if b.get("error_occurred"):
                print(f"| {b['name']} | error: {b.get('error_message', '')} |" + " |" * len(keys))
                continue
            t = f"{figure(b.get('real_time', 0.0))} {b.get('time_unit', '')}"
            print(f"| {b['name']} | {t} | " + " | ".join(figure(b.get(k, '')) for k in keys) + " |")
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
