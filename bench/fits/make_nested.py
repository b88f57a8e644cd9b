#!/usr/bin/env python3
"""Pupils in classes in schools for the nested fits' timings: school effects N(0, ss^2),
class effects N(0, sc^2), hours uniform on 0..hmax written with 4 decimals, score = 40 +
1.2 hours + the effects + N(0, 3^2), drawn in that order from random.Random(seed).
Usage: bench/fits/make_nested.py SCHOOLS CLASSES PUPILS OUT.csv [--seed S] [--ss SD]
       [--sc SD] [--hmax H]"""
import argparse
import random


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("schools", type=int)
    ap.add_argument("classes", type=int)
    ap.add_argument("pupils", type=int)
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=2)
    ap.add_argument("--ss", type=float, default=2.0)
    ap.add_argument("--sc", type=float, default=1.5)
    ap.add_argument("--hmax", type=float, default=10.0)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    with open(a.out, "w") as f:
        f.write("school,class,hours,score\n")
        for school in range(1, a.schools + 1):
            us = rng.gauss(0.0, a.ss)
            for klass in range(1, a.classes + 1):
                uc = rng.gauss(0.0, a.sc)
                for _ in range(a.pupils):
                    hours = round(rng.uniform(0.0, a.hmax), 4)
                    score = 40.0 + 1.2 * hours + us + uc + rng.gauss(0.0, 3.0)
                    f.write(f"{school},{klass},{hours:.4f},{score:.4f}\n")


if __name__ == "__main__":
    main()
