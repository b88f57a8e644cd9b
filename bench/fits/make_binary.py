#!/usr/bin/env python3
"""Generates the benchmark cases of the fit scripts, each data set with the matching qal
program (fixed seed, reproducible files):
  binary          binary responses of subjects with one to three normal random effects (an
                  intercept, then slopes of x1 and x2, independent): DIR/binary.csv
                  (subject,x1,x2,y) and DIR/binary.qal;
  nested_normal   scores of pupils in classes in schools (--subjects schools of four
                  classes of five pupils), random intercepts of schools and of classes:
                  DIR/nested_normal.csv (school,class,hours,score) and .qal;
  nested_poisson  counts of the same design: DIR/nested_poisson.csv (school,class,x,y) and
                  .qal (Laplace: one point, as the R packages fit nested effects);
  slope_normal    a normal response with a correlated random intercept and slope per
                  subject: DIR/slope_normal.csv (subject,x,y) and .qal.
Usage: bench/fits/make_binary.py --subjects N [--case C] [--obs M] [--effects R]
                                 [--qpoints Q] [--threads T] [--seed S] --out DIR"""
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


# The other cases: rows of their data sets and their programs. Subjects of the nested
# cases are schools of four classes of five pupils.
def nested_rows(rng, schools, poisson):
    for s in range(1, schools + 1):
        us = rng.gauss(0.0, math.sqrt(0.5) if poisson else 2.0)
        for c in range(1, 5):
            uc = rng.gauss(0.0, math.sqrt(0.3) if poisson else 1.5)
            for _ in range(5):
                if poisson:
                    x = round(rng.uniform(-1.0, 1.0), 3)
                    yield s, c, x, poisson_draw(rng, math.exp(0.5 + 0.3 * x + us + uc))
                else:
                    h = round(rng.uniform(0.0, 10.0), 4)
                    yield s, c, h, round(40 + 1.2 * h + us + uc + rng.gauss(0.0, 3.0), 4)


def poisson_draw(rng, mean):
    # Knuth's product of uniforms: the means here are small.
    limit, k, p = math.exp(-mean), 0, rng.random()
    while p > limit:
        k += 1
        p *= rng.random()
    return k


def slope_rows(rng, subjects, per_subject):
    # G = [[1, 0.3], [0.3, 0.5]] through its Cholesky factor; residual variance 1.
    l21 = 0.3
    l22 = math.sqrt(0.5 - l21 * l21)
    for s in range(1, subjects + 1):
        z0, z1 = rng.gauss(0.0, 1.0), rng.gauss(0.0, 1.0)
        u0, u1 = z0, l21 * z0 + l22 * z1
        for _ in range(per_subject):
            x = round(rng.uniform(0.0, 5.0), 3)
            yield s, x, round(2.0 + u0 + (0.5 + u1) * x + rng.gauss(0.0, 1.0), 4)


CASES = {
    "nested_normal": ("school,class,hours,score",
                      "  parms b0=40 b1=1 s2s=5 s2c=5 s2e=10;\n"
                      "  bounds s2s >= 0, s2c >= 0;\n"
                      "  mean = b0 + b1*hours + us + uc;\n"
                      "  model score ~ normal(mean, s2e);\n"
                      "  random us ~ normal(0, s2s) subject=school;\n"
                      "  random uc ~ normal(0, s2c) subject=class(school);\n", " gconv=1e-12"),
    "nested_poisson": ("school,class,x,y",
                       "  parms b0=0 b1=0 s2s=0.5 s2c=0.5;\n"
                       "  bounds s2s >= 0, s2c >= 0;\n"
                       "  eta = b0 + b1*x + us + uc;\n"
                       "  model y ~ poisson(exp(eta));\n"
                       "  random us ~ normal(0, s2s) subject=school;\n"
                       "  random uc ~ normal(0, s2c) subject=class(school);\n", " qpoints=1"),
    "slope_normal": ("subject,x,y",
                     "  parms b0=0 b1=0 g11=1 g21=0 g22=1 s2e=1;\n"
                     "  mean = b0 + u0 + (b1 + u1)*x;\n"
                     "  model y ~ normal(mean, s2e);\n"
                     "  random u0 u1 ~ normal([0, 0], [g11, g21, g22]) subject=subject;\n", ""),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", default="binary", choices=["binary"] + sorted(CASES))
    ap.add_argument("--threads", type=int, default=0, help="NTHREADS= of the program (0: none)")
    ap.add_argument("--subjects", type=int, required=True)
    ap.add_argument("--obs", type=int, default=10, help="observations per subject")
    ap.add_argument("--effects", type=int, default=1, choices=[1, 2, 3])
    ap.add_argument("--qpoints", type=int, default=0, help="quadrature points (0: the procedure chooses)")
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    csv = os.path.join(os.path.abspath(a.out), a.case + ".csv")
    rng = random.Random(a.seed)
    if a.case == "binary":
        header, data = "subject,x1,x2,y", rows(rng, a.subjects, a.obs, a.effects)
        text = program(csv, a.effects, a.qpoints)
    else:
        header, statements, options = CASES[a.case]
        data = slope_rows(rng, a.subjects, a.obs) if a.case == "slope_normal" else \
            nested_rows(rng, a.subjects, a.case == "nested_poisson")
        text = f"proc vantrel data='{csv}'{options};\n{statements}run;\n"
    if a.threads > 0:
        text = text.replace(";\n", f" nthreads={a.threads};\n", 1)
    with open(csv, "w") as f:
        f.write(header + "\n")
        for r in data:
            f.write(",".join(str(v) for v in r) + "\n")
    with open(os.path.join(a.out, a.case + ".qal"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
