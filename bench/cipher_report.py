#!/usr/bin/env python3
"""Compares the cipher benchmark's chunk throughput with raw EVP.

Usage: tarnwick_bench --benchmark_filter='raw_evp|engine_chunks' \
           --benchmark_repetitions=5 --benchmark_format=json > out.json
       bench/cipher_report.py out.json

Targets: AESGCM and CHACHA20 chunks reach 90% of raw EVP for the same cipher
and direction; HYBRID reaches 90% of 1 / (1/AES + 1/ChaCha). Medians of the
repetitions are compared, all measured in the same run.
"""
import json
import statistics
import sys

TARGET = 0.90


def medians(report):
    rates = {}
    for bench in report["benchmarks"]:
        if bench.get("run_type") == "aggregate" or "error_occurred" in bench:
            continue
        rates.setdefault(bench["run_name"], []).append(bench["bytes_per_second"] / 1e6)
    return {name: statistics.median(values) for name, values in rates.items()}


def main(path):
    with open(path, encoding="utf-8") as f:
        rates = medians(json.load(f))
    failed = False
    print(f"{'benchmark':40} {'MB/s':>9} {'limit MB/s':>11} {'ratio':>7}  target")
    for direction in ("seal", "open"):
        aes = rates.get(f"raw_evp/aes_{direction}")
        chacha = rates.get(f"raw_evp/chacha_{direction}")
        if aes is None or chacha is None:
            sys.exit(f"raw EVP figures for {direction} are missing")
        print(f"{'raw_evp/aes_' + direction:40} {aes:9.0f}")
        print(f"{'raw_evp/chacha_' + direction:40} {chacha:9.0f}")
        limits = {"AESGCM": aes, "CHACHA20": chacha, "HYBRID": 1.0 / (1.0 / aes + 1.0 / chacha)}
        for algorithm, limit in limits.items():
            for path_name in ("software", "native"):
                name = f"engine_chunks/{algorithm}_{path_name}_{direction}"
                if name not in rates:
                    continue
                ratio = rates[name] / limit
                met = ratio >= TARGET
                failed |= not met
                print(f"{name:40} {rates[name]:9.0f} {limit:11.0f} {ratio:7.1%}  {'met' if met else 'MISSED'}")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
