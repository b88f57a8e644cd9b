#!/usr/bin/env python3
"""Generates the benchmark case of the fit scripts: binary responses of subjects with one
to three normal random effects (an intercept, then slopes of x1 and x2, independent), and
writes the data set with the matching qal program (fixed seed, reproducible files).
Usage: bench/fits/make_binary.py --subjects N [--obs M] [--effects R] [--qpoints Q]
                                 [--seed S] --out DIR
Writes DIR/binary.csv (subject,x1,x2,y) and DIR/binary.qal."""
import argparse
import math
import os
import random

# The true values: fixed effects b0 + b1 x1 + b2 x2, variances of the intercept and of
# the two slopes.
B0, B1, B2 = -0.5, 0.8, -0.4
S2 = (0.6, 0.2, 0.1)


def rows(rng, subjects, per_subject, effects):
    for s in range(1, subjects + 1):
        u = [rng.gauss(0.0, math.sqrt(S2[k])) if k < effects else 0.0 for k in range(3)]
        for _ in range(per_subject):
            x1 = round(rng.uniform(-1.0, 1.0), 3)
            x2 = round(rng.uniform(-1.0, 1.0), 3)
            eta = B0 + u[0] + (B1 + u[1]) * x1 + (B2 + u[2]) * x2
            y = 1 if rng.random() < 1.0 / (1.0 + math.exp(-eta)) else 0
            yield s, x1, x2, y


def program(csv, effects, qpoints):
    names = ["u0", "u1", "u2"][:effects]
    variances = ["s2u0", "s2u1", "s2u2"][:effects]
    # A diagonal G in packed lower-triangular order.
    packed = []
    for i in range(effects):
        packed += ["0"] * i + [variances[i]]
    eta = "b0 + u0 + " + ("(b1 + u1)" if effects > 1 else "b1") + "*x1 + " + ("(b2 + u2)" if effects > 2 else "b2") + "*x2"
    parms = "b0=0 b1=0 b2=0 " + " ".join(v + "=0.5" for v in variances)
    # Variances bounded at zero, as the R packages' parametrisations have them: without the
    # bounds the quasi-Newton line search of the three-effect case creeps along the edge where
    # G stops being positive definite (about three times the objective calls).
    bounds = ", ".join(v + " >= 0" for v in variances)
    q = f" qpoints={qpoints}" if qpoints else ""
    if effects == 1:
        random_stmt = "random u0 ~ normal(0, s2u0) subject=subject;"
    else:
        random_stmt = ("random " + " ".join(names) + " ~ normal([" + ", ".join("0" for _ in names) + "], ["
                       + ", ".join(packed) + "]) subject=subject;")
    return (f"proc vantrel data='{csv}'{q};\n"
            f"  parms {parms};\n"
            f"  bounds {bounds};\n"
            f"  eta = {eta};\n"
            "  p = 1 / (1 + exp(-eta));\n"
            "  model y ~ binary(p);\n"
            f"  {random_stmt}\n"
            "run;\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--subjects", type=int, required=True)
    ap.add_argument("--obs", type=int, default=10, help="observations per subject")
    ap.add_argument("--effects", type=int, default=1, choices=[1, 2, 3])
    ap.add_argument("--qpoints", type=int, default=0, help="quadrature points (0: the procedure chooses)")
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    csv = os.path.join(os.path.abspath(a.out), "binary.csv")
    rng = random.Random(a.seed)
    with open(csv, "w") as f:
        f.write("subject,x1,x2,y\n")
        for r in rows(rng, a.subjects, a.obs, a.effects):
            f.write(",".join(str(v) for v in r) + "\n")
    with open(os.path.join(a.out, "binary.qal"), "w") as f:
        f.write(program(csv, a.effects, a.qpoints))


if __name__ == "__main__":
    main()
