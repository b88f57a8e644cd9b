// Operation codes of the register bytecode shared by the code generator, the executor
// and the code listing.
#pragma once

#include <cstdint>

enum LangOp : uint16_t {
    kBcEnd = 0,       // end of a code group
    kBcMov,           // d = a
    kBcNeg,           // d = -a
    kBcAdd, kBcSub, kBcMul, kBcDiv, kBcPow,
    kBcFn1,           // d = fn(a)
    kBcFn2,           // d = fn(a, b)
    kBcFold,          // d = min/max(a, b) ignoring missing (fn 0 min, 1 max)
    kBcOpMin,         // d = a >< b, missing lowest
    kBcOpMax,         // d = a <> b
    kBcCmp,           // d = a cmp b (fn: ExprOp comparison)
    kBcNot, kBcAnd, kBcOr,
    kBcIn,            // d = a in in_values[c .. c+2b)
    kBcCCmp,          // d = chars a cmp chars b
    kBcCMov,          // chars d = chars a (blank-padded or truncated)
    kBcCCat,          // chars d = a || b
    kBcCIn,           // d = chars a in in_cregs[c .. c+b)
    kBcJmp,           // goto c (fn 1: loop back edge, counted)
    kBcJf,            // goto c when the truth of a (missing: false) equals fn
    // goto c when the comparison of a with b (missing lowest) equals d; one code per comparison
    // so that the executor's dispatch already knows it.
    kBcJeq, kBcJne, kBcJlt, kBcJle, kBcJgt, kBcJge,
    kBcLoad,          // d = array b [a]   (jets: whole slot)
    kBcStore,         // array b [a] = slot d
    kBcDoTest,        // exit to c unless index a is within to b by d
    kBcPut,           // put items [a, a+b)
    kBcFile,          // output target fn
    kBcAbort,         // abort with code a (-1 none)
    kBcStop,          // end the statements of this run
    kBcZeroLanes,     // lanes of slot d (c of them) set to 0, or missing when the value is missing
    kBcFail,          // stop the run with failure (fn: reason)
    // Fused value and derivative operations: the jet op is jops[fn2], see LangInstr.c.
    kJMov, kJNeg, kJAdd, kJSub, kJMul, kJDiv, kJPow, kJPowC, kJFn1, kJFn2, kJFold, kJOpMin, kJOpMax,
    kBcCount
};

// Names for listings.
const char *host_lang_op_name(int op);
