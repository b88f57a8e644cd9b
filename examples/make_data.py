#!/usr/bin/env python3
"""Generates the example data sets that ship with VANTREL (fixed seed, so the files
are reproducible): a logistic random-intercept model and a Poisson random-intercept
model, and a normal model of pupils in classes in schools (two nested levels).
Usage: examples/make_data.py [--subjects N] [--out DIR] [--only logistic|poisson|nested]"""
import argparse
import math
import os
import random


def logistic_rows(rng, subjects, per_subject):
    b0, b1, s2u = -1.0, 0.8, 0.6
    for clinic in range(1, subjects + 1):
        u = rng.gauss(0.0, math.sqrt(s2u))
        for _ in range(per_subject):
            dose = round(rng.uniform(0.0, 3.0), 2)
            p = 1.0 / (1.0 + math.exp(-(b0 + b1 * dose + u)))
            yield clinic, dose, 1 if rng.random() < p else 0


def poisson_draw(rng, lam):
    # Inversion of the cumulative distribution; lam stays small here.
    k, p = 0, math.exp(-lam)
    s, u = p, rng.random()
    while u > s:
        k += 1
        p *= lam / k
        s += p
    return k


def poisson_rows(rng, subjects, per_subject):
    b0, b1, s2u = 0.5, 0.15, 0.3
    for patient in range(1, subjects + 1):
        u = rng.gauss(0.0, math.sqrt(s2u))
        for week in range(per_subject):
            yield patient, week, poisson_draw(rng, math.exp(b0 + b1 * week + u))


def nested_rows(rng, schools, classes, pupils):
    b0, b1, s2s, s2c, s2e = 50.0, 2.0, 9.0, 4.0, 16.0
    for school in range(1, schools + 1):
        us = rng.gauss(0.0, math.sqrt(s2s))
        for klass in range(1, classes + 1):
            uc = rng.gauss(0.0, math.sqrt(s2c))
            for _ in range(pupils):
                hours = round(rng.uniform(0.0, 5.0), 1)
                y = b0 + b1 * hours + us + uc + rng.gauss(0.0, math.sqrt(s2e))
                yield school, klass, hours, round(y, 2)


def write(path, header, rows):
    with open(path, "w") as f:
        f.write(header + "\n")
        for r in rows:
            f.write(",".join(str(v) for v in r) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--subjects", type=int, default=0, help="subjects of each data set (default 100 and 50)")
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--only", choices=["logistic", "poisson", "nested"])
    ap.add_argument("--seed", type=int, default=20261212)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    if a.only in (None, "logistic"):
        write(os.path.join(a.out, "clinics.csv"), "clinic,dose,response",
              logistic_rows(rng, a.subjects or 100, 10))
    if a.only in (None, "poisson"):
        write(os.path.join(a.out, "seizures.csv"), "patient,week,count",
              poisson_rows(rng, a.subjects or 50, 8))
    if a.only in (None, "nested"):
        # Its own stream, so the other data sets stay as they were.
        write(os.path.join(a.out, "schools.csv"), "school,class,hours,score",
              nested_rows(random.Random(a.seed + 1), a.subjects or 20, 4, 5))


if __name__ == "__main__":
    main()
