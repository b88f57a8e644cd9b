// The code emitter of one group: LLVM IR per instruction, each operation as the executor's
// case for it computes every value, lane, note and failure.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <llvm/IR/IRBuilder.h>

#include "host/lang/bytecode.h"
#include "host/lang/functions.h"
#include "host/lang/missing_values.h"
#include "host/native/translator.h"
#include "module/invariant.h"

namespace vt_native {

using namespace llvm;

namespace {

class GroupEmitter {
public:
    GroupEmitter(Module &m, const LangProgram &p, const LangCode &c, const std::vector<uint8_t> &homes,
                 const std::vector<uint8_t> &steady_of_code)
        : M(m), Cx(m.getContext()), B(m.getContext()), prog(p), code(c), home(homes), steady(steady_of_code) {
        dbl = Type::getDoubleTy(Cx);
        i32 = Type::getInt32Ty(Cx);
        i64 = Type::getInt64Ty(Cx);
        i8p = Type::getInt8PtrTy(Cx);
        dptr = PointerType::getUnqual(dbl);
        missing = ConstantFP::get(Cx, APFloat(APFloat::IEEEdouble(), APInt(64, std::bit_cast<uint64_t>(lang_missing()))));
    }

    // Reachable instructions from pc, or false when one of them is not translated.
    bool reach(int32_t start, std::vector<char> *seen) {
        std::vector<int32_t> work{start};
        const int32_t n = int32_t(code.instrs.size());
        while (!work.empty()) {
            int32_t pc = work.back();
            work.pop_back();
            if (pc < 0 || pc >= n) return false;
            if ((*seen)[size_t(pc)]) continue;
            (*seen)[size_t(pc)] = 1;
            const LangInstr &I = code.instrs[size_t(pc)];
            if (!translatable(I.op)) return false;
            int32_t after[2];
            const int ns = successors(I, pc, after);
            for (int k = 0; k < ns; k++) work.push_back(after[k]);
        }
        return true;
    }

    Function *emit(const std::string &name, int32_t start) {
        std::vector<char> seen(code.instrs.size(), 0);
        if (!reach(start, &seen)) return nullptr;
        FunctionType *ft = FunctionType::get(i32, {i8p}, false);
        fn = Function::Create(ft, Function::ExternalLinkage, name, M);
        fn->addFnAttr(Attribute::NoUnwind);
        BasicBlock *entry = BasicBlock::Create(Cx, "entry", fn);
        blocks.assign(code.instrs.size(), nullptr);
        for (size_t pc = 0; pc < seen.size(); pc++)
            if (seen[pc]) blocks[pc] = BasicBlock::Create(Cx, "i" + std::to_string(pc), fn);
        B.SetInsertPoint(entry);
        ctx = fn->getArg(0);
        F = B.CreateLoad(dptr, field(int(offsetof(JitCtx, F)), PointerType::getUnqual(dptr)), "F");
        fbuf = B.CreateAlloca(ArrayType::get(dbl, 10));
        f1buf = B.CreateAlloca(ArrayType::get(dbl, 4));
        entry_end = B.CreateBr(blocks[size_t(start)]);
        slot.assign(home.size(), nullptr);
        for (size_t pc = 0; pc < seen.size(); pc++) {
            if (!seen[pc]) continue;
            B.SetInsertPoint(blocks[pc]);
            instr(int32_t(pc));
        }
        return fn;
    }

private:
    Module &M;
    LLVMContext &Cx;
    IRBuilder<> B;
    const LangProgram &prog;
    const LangCode &code;
    const std::vector<uint8_t> &home;     // CellHome of every frame cell
    const std::vector<uint8_t> &steady;   // steady_cells of the code
    std::vector<Value *> slot;            // a local cell's stack slot in this group, made on first use
    Instruction *entry_end = nullptr;     // the entry block's branch: slots are made before it
    Value *fbuf = nullptr, *f1buf = nullptr;   // partials of a rule: ten, and the four of one argument
    Type *dbl, *i32, *i64, *i8p;
    PointerType *dptr;
    Constant *missing;
    Function *fn = nullptr;
    Value *ctx = nullptr, *F = nullptr;
    int32_t at_pc = 0;   // the instruction being translated: what its notes name
    std::vector<BasicBlock *> blocks;

    Value *field(int offset, Type *ptr_type) {
        return B.CreateBitCast(B.CreateConstInBoundsGEP1_64(Type::getInt8Ty(Cx), ctx, uint64_t(offset)), ptr_type);
    }
    Value *frame_cell(int32_t i) { return B.CreateConstInBoundsGEP1_64(dbl, F, uint64_t(i)); }
    bool is_local(int32_t i) const { return i >= 0 && size_t(i) < home.size() && home[size_t(i)] == kHomeLocal; }
    bool any_local(int32_t at, int32_t n) const {
        for (int32_t c = at; c < at + n; c++)
            if (is_local(c)) return true;
        return false;
    }
    // Where cell i lives in this group: its stack slot or the frame. A slot starts with the
    // frame's value, which no read sees (every path writes the cell first), so LLVM drops it.
    Value *cell(int32_t i) {
        if (!is_local(i)) return frame_cell(i);
        if (!slot[size_t(i)]) {
            IRBuilder<> eb(entry_end);
            AllocaInst *a = eb.CreateAlloca(dbl, nullptr, "t" + std::to_string(i));
            eb.CreateStore(eb.CreateLoad(dbl, eb.CreateConstInBoundsGEP1_64(dbl, F, uint64_t(i))), a);
            slot[size_t(i)] = a;
        }
        return slot[size_t(i)];
    }
    Value *ld(int32_t i) {
        if (i >= 0 && size_t(i) < home.size() && home[size_t(i)] == kHomeConst) {
            VT_ASSERT(size_t(i) < prog.frame_init.size());
            return fconst(prog.frame_init[size_t(i)]);
        }
        return B.CreateLoad(dbl, cell(i));
    }
    // A cell's value as the frame holds it, opaque to the optimizer: where folding a constant
    // into an operation could change which NaN comes out.
    Value *ld_opaque(int32_t i) { return is_local(i) ? ld(i) : B.CreateLoad(dbl, frame_cell(i)); }
    void st(int32_t i, Value *v) { B.CreateStore(v, cell(i)); }
    Constant *fconst(double v) {
        return ConstantFP::get(Cx, APFloat(APFloat::IEEEdouble(), APInt(64, std::bit_cast<uint64_t>(v))));
    }

    // A routine that reads and writes the frame through (ctx, pc): the local cells it reads go
    // to the frame before it, the local cells it writes come back after it.
    Value *routine(void *fn_addr, Type *ret_type, int32_t pc) {
        Ranges reads, writes;
        cell_effects(code, code.instrs[size_t(pc)], &reads, &writes);
        for (const CellRange &r : reads)
            for (int32_t c = r.at; c < r.at + r.n; c++)
                if (is_local(c)) B.CreateStore(B.CreateLoad(dbl, cell(c)), frame_cell(c));
        Value *v = call(fn_addr, ret_type, {i8p, i32}, {ctx, ci(pc)});
        for (const CellRange &w : writes)
            for (int32_t c = w.at; c < w.at + w.n; c++)
                if (is_local(c)) B.CreateStore(B.CreateLoad(dbl, frame_cell(c)), cell(c));
        return v;
    }
    template <class Ret> Value *routine_p(Ret (*f)(JitCtx *, int32_t), int32_t pc) {
        Type *t = std::is_void_v<Ret> ? Type::getVoidTy(Cx) : std::is_same_v<Ret, double> ? dbl : static_cast<Type *>(i32);
        return routine(reinterpret_cast<void *>(f), t, pc);
    }
    Constant *cd(double v) { return ConstantFP::get(dbl, v); }
    Constant *ci(int32_t v) { return ConstantInt::get(i32, uint64_t(int64_t(v)), true); }

    // The host tests these on the bits; here they stay in the floating-point registers the
    // value is in, one instruction fewer each: every NaN is missing, and v - v is NaN exactly
    // when v is infinite or NaN (0 for every finite v).
    Value *is_missing(Value *v) { return B.CreateFCmpUNO(v, v); }
    Value *not_finite(Value *v) { return B.CreateFCmpUNO(B.CreateFSub(v, v), cd(0.0)); }
    // truth: a number other than zero (every NaN is missing, and an ordered compare is false
    // on it).
    Value *truth(Value *v) { return B.CreateFCmpONE(v, cd(0.0)); }
    Value *as_double(Value *flag) { return B.CreateUIToFP(flag, dbl); }

    // A note goes through the host's routine, which also records the statement of the first
    // of its kind: the missing-value path only, so the call costs the usual runs nothing.
    Value *note(int kind) {
        call_p(R->note, B.getVoidTy(), {i8p, i32, i32}, {ctx, ci(at_pc), ci(kind)});
        return missing;
    }

    // The note for a rule's failure status, as the executor's status_note picks it.
    Value *note_status(Value *st_code) {
        Value *kind = B.CreateSelect(B.CreateICmpEQ(st_code, ci(kFnOverflow)), ci(kNoteOverflow),
                                     B.CreateSelect(B.CreateICmpEQ(st_code, ci(kFnDivZero)), ci(kNoteDivZero),
                                                    ci(kNoteDomain)));
        call_p(R->note, B.getVoidTy(), {i8p, i32, i32}, {ctx, ci(at_pc), kind});
        return missing;
    }

    Value *call(void *addr, Type *ret, std::vector<Type *> params, std::vector<Value *> args) {
        FunctionType *ft = FunctionType::get(ret, params, false);
        Constant *target = ConstantExpr::getIntToPtr(ConstantInt::get(i64, uint64_t(reinterpret_cast<uintptr_t>(addr))),
                                                     PointerType::getUnqual(ft));
        CallInst *c = B.CreateCall(ft, target, args);
        c->addFnAttr(Attribute::NoUnwind);
        return c;
    }
    // A derivative rule of the host (an elementary function, division, power): it writes its
    // partials through its last argument and touches no other memory this code can see, so
    // frame cells stay in registers across it.
    Value *rule_call(void *addr, std::vector<Type *> params, std::vector<Value *> args) {
        auto *c = cast<CallInst>(call(addr, i32, std::move(params), std::move(args)));
        c->addFnAttr(Attribute::InaccessibleMemOrArgMemOnly);
        c->addFnAttr(Attribute::WillReturn);
        c->addParamAttr(unsigned(c->arg_size() - 1), Attribute::NoCapture);
        return c;
    }
    // The value of a rule without derivatives, as the executor's value cases find it: a
    // missing operand notes and gives missing, a failing rule notes, else the rule's value.
    // `fails` emits the rule and its test, `failed` the note of a failure, `value` the value.
    Value *value_case(Value *any_missing, const std::function<Value *()> &fails, const std::function<Value *()> &failed,
                      const std::function<Value *()> &value) {
        BasicBlock *miss = BasicBlock::Create(Cx, "missing_operand", fn), *run = BasicBlock::Create(Cx, "rule", fn);
        BasicBlock *failed_bb = BasicBlock::Create(Cx, "rule_failed", fn), *done = BasicBlock::Create(Cx, "rule_done", fn);
        BasicBlock *join = BasicBlock::Create(Cx, "rule_join", fn);
        B.CreateCondBr(any_missing, miss, run);
        B.SetInsertPoint(miss);
        Value *v_miss = note(kNoteMissingOperand);
        B.CreateBr(join);
        B.SetInsertPoint(run);
        B.CreateCondBr(fails(), failed_bb, done);
        B.SetInsertPoint(failed_bb);
        Value *v_failed = failed();
        B.CreateBr(join);
        B.SetInsertPoint(done);
        Value *v = value();
        BasicBlock *done_end = B.GetInsertBlock();   // `value` may branch
        B.CreateBr(join);
        B.SetInsertPoint(join);
        PHINode *phi = B.CreatePHI(dbl, 3);
        phi->addIncoming(v_miss, miss);
        phi->addIncoming(v_failed, failed_bb);
        phi->addIncoming(v, done_end);
        return phi;
    }
    // A called rule's value case: its status says whether it failed, its buffer holds the value.
    Value *value_rule(Value *any_missing, void *rule, std::vector<Type *> params, std::vector<Value *> args) {
        params.push_back(dptr);
        args.push_back(B.CreateBitCast(fbuf, dptr));
        Value *st_code = nullptr;
        return value_case(
            any_missing,
            [&]() {
                st_code = rule_call(rule, std::move(params), std::move(args));
                return B.CreateICmpNE(st_code, ci(0));
            },
            [&]() { return note_status(st_code); }, [&]() { return B.CreateLoad(dbl, fptr(fbuf, 0)); });
    }
    template <class Fn> Value *call_p(Fn *f, Type *ret, std::vector<Type *> params, std::vector<Value *> args) {
        return call(reinterpret_cast<void *>(f), ret, std::move(params), std::move(args));
    }

    // ---- the commonest rules written out ----
    // EXP, LOG, division and squares are in nearly every model program, and a call to the
    // host's rule that writes its partials to memory for this code to load back costs more
    // than the rule. Written out here: the routine's status test and its IEEE operations in
    // its order, each partial as the routine writes it, and libm's exp and log called at the
    // addresses this library resolves them to (the process has one libm, the one the host's
    // rules call). A failing status goes where the call's did.
    enum WrittenRule { kRuleCalled = 0, kRuleExp, kRuleLog, kRuleDiv, kRuleSquare };

    // Which rule a function of one argument is, from its record (once, at translation).
    static int unary_rule(const LangFunction *f) {
        if (!f || !f->name) return kRuleCalled;
        if (std::strcmp(f->name, "EXP") == 0) return kRuleExp;
        if (std::strcmp(f->name, "LOG") == 0) return kRuleLog;
        return kRuleCalled;
    }
    // Whether cell i holds 2 for good: the exponent of a square.
    bool constant_two(int32_t i) const {
        return i >= 0 && size_t(i) < home.size() && home[size_t(i)] == kHomeConst && prog.frame_init[size_t(i)] == 2.0;
    }
    static double (*libm_of(int rule))(double) {
        double (*e)(double) = std::exp, (*l)(double) = std::log;
        return rule == kRuleExp ? e : l;
    }
    Value *libm(double (*f)(double), Value *x) {
        auto *c = cast<CallInst>(call(reinterpret_cast<void *>(f), dbl, {dbl}, {x}));
        // It may set errno, which this code never reads: frame cells stay in registers.
        c->addFnAttr(Attribute::InaccessibleMemOnly);
        c->addFnAttr(Attribute::WillReturn);
        return c;
    }
    // The rule's status is not ok, for operands that are not missing (x, y numbers). For
    // division the quotient comes back through q: the routine's value.
    Value *rule_fails(int rule, Value *x, Value *y, Value **q) {
        switch (rule) {
        case kRuleExp: return B.CreateFCmpOGT(x, cd(kLangExpArgMax));
        case kRuleLog: return B.CreateNot(B.CreateFCmpOGT(x, cd(0.0)));
        case kRuleSquare:
            *q = B.CreateFMul(x, x);
            return not_finite(*q);
        default:
            *q = B.CreateFDiv(x, y);
            return B.CreateOr(B.CreateFCmpOEQ(y, cd(0.0)), not_finite(*q));
        }
    }
    // The note of a value case's failure: each written rule has one failing status.
    static int rule_note(int rule) { return rule == kRuleLog ? kNoteDomain : kNoteOverflow; }
    // The value and partials once the status is ok, as the routine fills its buffer at the
    // program's order: four for a function of one argument, ten for division (entries above
    // the order are zeros no rule reads).
    std::vector<Value *> rule_partials(int rule, Value *x, Value *y, Value *q) {
        const int K = prog.order;
        std::vector<Value *> f(rule == kRuleDiv ? 10 : 4, cd(0.0));
        switch (rule) {
        case kRuleExp: {
            Value *e = libm(libm_of(kRuleExp), x);
            for (int k = 0; k <= K; k++) f[size_t(k)] = e;
            break;
        }
        case kRuleLog:
            f[0] = libm(libm_of(kRuleLog), x);
            if (K >= 1) f[1] = B.CreateFDiv(cd(1.0), x);
            if (K >= 2) f[2] = B.CreateFDiv(cd(-1.0), B.CreateFMul(x, x));
            if (K >= 3) f[3] = B.CreateFDiv(cd(2.0), B.CreateFMul(B.CreateFMul(x, x), x));
            break;
        case kRuleSquare:
            f[0] = q;
            if (K >= 1) f[1] = B.CreateFMul(cd(2.0), x);
            if (K >= 2) f[2] = cd(2.0);
            break;
        default: {
            f[0] = q;
            if (K >= 1) {
                f[1] = B.CreateFDiv(cd(1.0), y);
                f[2] = B.CreateFDiv(B.CreateFNeg(q), y);
            }
            Value *yy = B.CreateFMul(y, y);
            if (K >= 2) {
                f[4] = B.CreateFDiv(cd(-1.0), yy);
                f[5] = B.CreateFDiv(B.CreateFMul(cd(2.0), q), yy);
            }
            if (K >= 3) {
                Value *yyy = B.CreateFMul(yy, y);
                f[8] = B.CreateFDiv(cd(2.0), yyy);
                f[9] = B.CreateFDiv(B.CreateFMul(cd(-6.0), q), yyy);
            }
            break;
        }
        }
        return f;
    }
    // A function of one argument's partials (rule_partials), through its memo slot.
    std::vector<Value *> rule_partials_kept(int rule, int32_t cell, Value *x, int32_t pc) {
        std::vector<Value *> f;
        std::vector<Value *> k = kept(rule, true, pc, cell, x, prog.order + 1, [&]() {
            f = rule_partials(rule, x, nullptr, nullptr);
            return std::vector<Value *>(f.begin(), f.begin() + prog.order + 1);
        });
        for (int i = 0; i <= prog.order; i++) f[size_t(i)] = k[size_t(i)];
        return f;
    }
    // The value case of a written rule, as value_rule does it for a called one.
    Value *value_written(Value *any_missing, int rule, int32_t cell, Value *x, int32_t pc) {
        Value *q = nullptr;
        return value_case(
            any_missing, [&]() { return rule_fails(rule, x, nullptr, &q); }, [&]() { return note(rule_note(rule)); },
            [&]() {
                if (rule == kRuleSquare) return q;
                return kept(rule, false, pc, cell, x, 1, [&]() { return std::vector<Value *>{libm(libm_of(rule), x)}; })[0];
            });
    }

    // EXP's or LOG's first `count` results for argument x, through the instruction's slot of
    // the instance's memo (JitCtx scratch, after the jet vectors): read back when the slot's
    // argument is x, else made by `make` and kept. Each kind of rule and of run has slots of
    // its own, so every slot holds one function of its argument.
    std::vector<Value *> kept(int rule, bool jet, int32_t pc, int32_t cell, Value *x, int count,
                              const std::function<std::vector<Value *>()> &make) {
        VT_ASSERT(count >= 1 && count < kJitMemoStride);
        // An argument that changes from run to run would only pay the slot's stores.
        if (cell < 0 || size_t(cell) >= steady.size() || !steady[size_t(cell)]) return make();
        const int region = (rule == kRuleExp ? 2 : 0) + (jet ? 1 : 0);
        Value *slot_at = scratch_at(jit_memo_at(prog.max_lanes) +
                                    uint64_t(region * kJitMemoSlots + int(uint32_t(pc) % kJitMemoSlots)) * kJitMemoStride);
        auto entry = [&](int k) { return B.CreateConstInBoundsGEP1_64(dbl, slot_at, uint64_t(k)); };
        BasicBlock *hit = BasicBlock::Create(Cx, "kept", fn), *miss = BasicBlock::Create(Cx, "keep", fn);
        BasicBlock *join = BasicBlock::Create(Cx, "kept_join", fn);
        B.CreateCondBr(B.CreateFCmpOEQ(B.CreateLoad(dbl, entry(0)), x), hit, miss);
        B.SetInsertPoint(hit);
        std::vector<Value *> loaded;
        for (int k = 0; k < count; k++) loaded.push_back(B.CreateLoad(dbl, entry(1 + k)));
        B.CreateBr(join);
        B.SetInsertPoint(miss);
        std::vector<Value *> made = make();
        B.CreateStore(x, entry(0));
        for (int k = 0; k < count; k++) B.CreateStore(made[size_t(k)], entry(1 + k));
        BasicBlock *miss_end = B.GetInsertBlock();
        B.CreateBr(join);
        B.SetInsertPoint(join);
        std::vector<Value *> out(size_t(count), nullptr);
        for (int k = 0; k < count; k++) {
            PHINode *phi = B.CreatePHI(dbl, 2);
            phi->addIncoming(loaded[size_t(k)], hit);
            phi->addIncoming(made[size_t(k)], miss_end);
            out[size_t(k)] = phi;
        }
        return out;
    }

    // cond ? slow() : fast, with the slow side out of line.
    Value *unless(Value *cond, Value *fast, const std::function<Value *()> &slow) {
        BasicBlock *from = B.GetInsertBlock();
        BasicBlock *sb = BasicBlock::Create(Cx, "slow", fn), *join = BasicBlock::Create(Cx, "join", fn);
        B.CreateCondBr(cond, sb, join);
        B.SetInsertPoint(sb);
        Value *s = slow();
        BasicBlock *sb_end = B.GetInsertBlock();
        B.CreateBr(join);
        B.SetInsertPoint(join);
        PHINode *phi = B.CreatePHI(fast->getType(), 2);
        phi->addIncoming(fast, from);
        phi->addIncoming(s, sb_end);
        return phi;
    }

    // body(t) for t in [0, n): straight code for a few lanes, a loop for many; always straight
    // when local cells are among those the body touches (a slot has no neighbours to index).
    void lanes(int32_t n, bool straight, const std::function<void(Value *)> &body) {
        if (n <= 0) return;
        if (n <= kUnrollLanes || straight) {
            for (int32_t t = 0; t < n; t++) body(ConstantInt::get(i64, uint64_t(t)));
            return;
        }
        BasicBlock *from = B.GetInsertBlock();
        BasicBlock *loop = BasicBlock::Create(Cx, "lanes", fn), *after = BasicBlock::Create(Cx, "lanes_end", fn);
        B.CreateBr(loop);
        B.SetInsertPoint(loop);
        PHINode *t = B.CreatePHI(i64, 2);
        t->addIncoming(ConstantInt::get(i64, 0), from);
        body(t);
        Value *next = B.CreateAdd(t, ConstantInt::get(i64, 1));
        t->addIncoming(next, B.GetInsertBlock());
        B.CreateCondBr(B.CreateICmpULT(next, ConstantInt::get(i64, uint64_t(n))), loop, after);
        B.SetInsertPoint(after);
    }
    Value *lane_at(int32_t base, Value *t) {
        if (auto *k = dyn_cast<ConstantInt>(t)) return cell(base + int32_t(k->getZExtValue()));
        VT_ASSERT(!is_local(base));   // a lane loop runs over frame cells only (see lanes)
        return B.CreateInBoundsGEP(dbl, F, B.CreateAdd(ConstantInt::get(i64, uint64_t(base)), t));
    }
    // Whether the lanes of target d go as straight code: where a local cell is among those
    // they touch, or an operand is mapped (its lane for a target lane is known here only for
    // a constant lane index, and straight code reads it from its cell without the routine's
    // scratch fill and scatter).
    bool lanes_straight(const LangInstr &I, const LangJetOp &j) const {
        const bool two = I.op == kJAdd || I.op == kJSub || I.op == kJMul;
        return any_local(I.d + 1, j.lanes) || (j.a_map == kMapSame && any_local(I.a + 1, j.lanes)) ||
               (two && j.b_map == kMapSame && any_local(I.b + 1, j.lanes)) || j.a_map >= 0 || (two && j.b_map >= 0);
    }

    void next(int32_t pc) { B.CreateBr(blocks[size_t(pc + 1)]); }
    void ret(Value *code_value) { B.CreateRet(code_value); }
    // A routine that returns 0 to go on or a run code to stop with.
    void go_on_or_return(Value *rc, int32_t pc) {
        BasicBlock *stop = BasicBlock::Create(Cx, "stop", fn);
        B.CreateCondBr(B.CreateICmpNE(rc, ci(0)), stop, blocks[size_t(pc + 1)]);
        B.SetInsertPoint(stop);
        ret(rc);
    }

    Value *cmp_fast(int op, Value *a, Value *b) {
        switch (op) {
        case kOpEq: return B.CreateFCmpOEQ(a, b);
        case kOpNe: return B.CreateFCmpONE(a, b);
        case kOpLt: return B.CreateFCmpOLT(a, b);
        case kOpLe: return B.CreateFCmpOLE(a, b);
        case kOpGt: return B.CreateFCmpOGT(a, b);
        default: return B.CreateFCmpOGE(a, b);
        }
    }
    // The comparison's truth as the executor finds it: directly for two numbers, by the
    // missing order otherwise.
    Value *compare(int op, Value *a, Value *b) {
        static const uint8_t mask[6] = {0x2, 0x5, 0x1, 0x3, 0x4, 0x6};   // eq ne lt le gt ge: bit c+1
        Value *ma = is_missing(a), *mb = is_missing(b);
        Value *fast = B.CreateZExt(cmp_fast(op, a, b), i32);
        // One missing operand sorts below the number; two go by their ranks.
        Value *one = B.CreateSelect(ma, ci((mask[op - kOpEq] >> 0) & 1), ci((mask[op - kOpEq] >> 2) & 1));
        Value *v = unless(B.CreateOr(ma, mb), fast, [&]() {
            return unless(B.CreateAnd(ma, mb), one, [&]() {
                return call_p(R->cmp_missing, i32, {i32, dbl, dbl}, {ci(op), a, b});
            });
        });
        return B.CreateICmpNE(v, ci(0));
    }

    // Value arithmetic: a result that is not a finite number goes to the executor's reason.
    Value *checked(Value *v, Value *a, Value *b) {
        return unless(not_finite(v), v,
                      [&]() { return call_p(R->arith_failed, dbl, {i8p, i32, dbl, dbl}, {ctx, ci(at_pc), a, b}); });
    }

    // ---- jets ----
    // Per target lane, the operand lane it reads (-1: a zero lane), as the executor's jet_arg
    // lays an operand out in the target's pattern.
    std::vector<int32_t> sources(int32_t map, int32_t src_lanes, int32_t n) {
        std::vector<int32_t> src(size_t(std::max(n, 0)), -1);
        if (map == kMapSame)
            for (int32_t t = 0; t < n; t++) src[size_t(t)] = t;
        else if (map >= 0)
            for (int32_t t = 0; t < src_lanes; t++) src[size_t(code.maps[size_t(map + t)])] = t;
        return src;
    }
    // Whether an operand's lanes can be read here: in the target's layout or without lanes,
    // or mapped into at most kMappedLanes lanes, which straight code reads from their cells
    // without the routine's scratch fill and scatter. Wider maps keep the routine: their
    // straight code would cost more to compile than it saves in all but the longest fits.
    static constexpr int32_t kMappedLanes = 64;
    static bool inline_map(int32_t map, int32_t n) { return map == kMapSame || map == kMapNone || n <= kMappedLanes; }
    // Lane t of an operand (t a constant when the operand is mapped: see lanes_straight).
    Value *operand_lane(int32_t at, int32_t map, int32_t src_lanes, int32_t n, Value *t) {
        if (map == kMapNone) return cd(0.0);
        if (map == kMapSame) return B.CreateLoad(dbl, lane_at(at + 1, t));
        int32_t k = sources(map, src_lanes, n)[size_t(cast<ConstantInt>(t)->getZExtValue())];
        return k < 0 ? static_cast<Value *>(cd(0.0)) : static_cast<Value *>(B.CreateLoad(dbl, cell(at + 1 + k)));
    }
    // One of the instance's scratch vectors (JitScratch): their length is the program's.
    Value *scratch_vec(int k) { return scratch_at(uint64_t(k) * uint64_t(prog.max_lanes + 1)); }
    // The instance's scratch from its double `at` on (the vectors, then the kept rules).
    Value *scratch_at(uint64_t at) {
        Value *base = B.CreateLoad(dptr, field(int(offsetof(JitCtx, scratch)), PointerType::getUnqual(dptr)));
        return B.CreateConstInBoundsGEP1_64(dbl, base, at);
    }
    // An operand's lanes in the target's layout: in the frame, the zero lanes, or a scratch
    // vector filled as jet_arg fills it.
    Value *operand_ptr(int32_t at, int32_t map, int32_t src_lanes, int32_t n, int scratch) {
        if (map == kMapSame && !any_local(at + 1, n)) return frame_cell(at + 1);
        if (map == kMapNone) return scratch_vec(kScratchZero);
        // Mapped, or in local cells the routine cannot see: copied to scratch.
        Value *buf = scratch_vec(scratch);
        std::vector<int32_t> src = sources(map, src_lanes, n);
        for (int32_t t = 0; t < n; t++) {
            Value *v = src[size_t(t)] < 0 ? static_cast<Value *>(cd(0.0))
                                          : static_cast<Value *>(B.CreateLoad(dbl, cell(at + 1 + src[size_t(t)])));
            B.CreateStore(v, B.CreateConstInBoundsGEP1_64(dbl, buf, uint64_t(t)));
        }
        return buf;
    }
    // Where a fused operation writes its lanes: the target, or scratch when the target is
    // also an operand.
    Value *out_ptr(const LangInstr &I, bool *in_target) {
        const LangJetOp &j = code.jops[size_t(I.c)];
        *in_target = I.d != I.a && I.d != I.b && !any_local(I.d + 1, j.lanes);
        return *in_target ? frame_cell(I.d + 1) : scratch_vec(kScratchOut);
    }
    // The executor's jet_store: the value, and the lanes from g (missing with a missing value).
    void jet_store(int32_t d, Value *v, int32_t n, Value *g, bool in_target) {
        st(d, v);
        Value *m = is_missing(v);
        lanes(n, any_local(d + 1, n), [&](Value *t) {
            Value *src = in_target ? lane_at(d + 1, t) : B.CreateInBoundsGEP(dbl, g, t);
            B.CreateStore(B.CreateSelect(m, missing, B.CreateLoad(dbl, src)), lane_at(d + 1, t));
        });
    }
    Value *fptr(Value *buf, int k) { return B.CreateConstInBoundsGEP2_64(buf->getType()->getPointerElementType(), buf, 0, uint64_t(k)); }
    // Whether f[1..n) are all finite numbers.
    Value *all_finite(Value *buf, int n) {
        Value *ok = ConstantInt::getTrue(Cx);
        for (int k = 1; k < n; k++) ok = B.CreateAnd(ok, B.CreateNot(not_finite(B.CreateLoad(dbl, fptr(buf, k)))));
        return ok;
    }
    // Whether f[from..to) are all finite numbers (constants among them are).
    Value *finite_from(const std::vector<Value *> &f, int from, int to) {
        Value *ok = ConstantInt::getTrue(Cx);
        for (int k = from; k < to; k++)
            if (!isa<Constant>(f[size_t(k)])) ok = B.CreateAnd(ok, B.CreateNot(not_finite(f[size_t(k)])));
        return ok;
    }
    // Written-out partials f[0..n) into a rule's buffer, where a routine reads them.
    void spill(Value *buf, const std::vector<Value *> &f, int n) {
        for (int k = 0; k < n && size_t(k) < f.size(); k++) B.CreateStore(f[size_t(k)], fptr(buf, k));
    }
    Constant *pattern(int32_t pat) {
        return ConstantExpr::getIntToPtr(ConstantInt::get(i64, uint64_t(reinterpret_cast<uintptr_t>(&prog.patterns[size_t(pat)]))), i8p);
    }
    // Goes to the routine `helper` (the executor's whole case) when `bad`, else on here.
    void or_helper(Value *bad, void (*helper)(JitCtx *, int32_t), int32_t pc) {
        BasicBlock *slow = BasicBlock::Create(Cx, "to_helper", fn), *ok = BasicBlock::Create(Cx, "inline", fn);
        B.CreateCondBr(bad, slow, ok);
        B.SetInsertPoint(slow);
        routine_p(helper, pc);
        next(pc);
        B.SetInsertPoint(ok);
    }
    void chain1(Value *f, Value *u, Value *g, int32_t pat, bool zeros) {
        call_p(R->chain1, Type::getVoidTy(Cx), {i32, i8p, dptr, dptr, dptr, i32},
               {ci(prog.order), pattern(pat), B.CreateBitCast(f, dptr), u, g, ci(zeros ? 1 : 0)});
    }

    // u + w with the NaN of u kept when both lanes are NaN (a missing lane and an invalid
    // one, say): what the executor's compiled sum gives, its first operand being the
    // destination; the code generator may swap the operands of a sum, so the rule is stated.
    // With w a number (a zero lane of its map) the sum keeps a NaN of u by itself.
    Value *add_lanes(Value *u, Value *w) {
        if (auto *c = dyn_cast<ConstantFP>(w); c && !c->isNaN()) return B.CreateFAdd(u, w);
        return B.CreateSelect(B.CreateFCmpUNO(u, u), u, B.CreateFAdd(u, w));
    }

    // ---- jet rules as straight code ----
    // The executor's jet_chain1, jet_chain2 and jet_mul written out for one target pattern:
    // the pattern's lane indices are constants, and each lane is the executor's expression
    // with the same operations in the same order. Which NaN an operation passes on when both
    // operands are NaN depends on the operand order the code generator picks (here and in the
    // executor alike), so the straight code runs only when no operand lane and no partial is
    // NaN: every NaN it can then make is the one invalid operations give, whatever the order.
    // Otherwise, and for wide patterns, the executor's routine runs the whole instruction.
    static constexpr int32_t kInlineRuleLanes = 48;

    bool rule_inline(const LangJetOp &j) const {
        const LangPattern &P = prog.patterns[size_t(j.pat)];
        const int K = prog.order;
        const int32_t m = int32_t(P.vars.size());
        return j.lanes <= kInlineRuleLanes && j.lanes == m + (K >= 2 ? P.n2 : 0) + (K >= 3 ? P.n3 : 0);
    }
    // An operand's lanes in the target's layout (as jet_arg lays them out): loads, or zeros.
    std::vector<Value *> lane_values(int32_t at, int32_t map, int32_t src_lanes, int32_t n) {
        std::vector<int32_t> src = sources(map, src_lanes, n);
        std::vector<Value *> out(static_cast<size_t>(n));
        for (int32_t t = 0; t < n; t++)
            out[size_t(t)] = src[size_t(t)] < 0 ? static_cast<Value *>(cd(0.0))
                                                : static_cast<Value *>(B.CreateLoad(dbl, cell(at + 1 + src[size_t(t)])));
        return out;
    }
    // Whether any of the values that are not constants is NaN (one unordered compare per two).
    Value *any_nan(std::initializer_list<const std::vector<Value *> *> groups) {
        std::vector<Value *> xs;
        for (const std::vector<Value *> *g : groups)
            for (Value *v : *g)
                if (!isa<Constant>(v)) xs.push_back(v);
        Value *acc = ConstantInt::getFalse(Cx);
        for (size_t k = 0; k < xs.size(); k += 2)
            acc = B.CreateOr(acc, B.CreateFCmpUNO(xs[k], xs[k + 1 < xs.size() ? k + 1 : k]));
        return acc;
    }
    std::vector<Value *> partials(Value *buf, std::initializer_list<int> at) {
        std::vector<Value *> f;
        for (int k : at) f.push_back(B.CreateLoad(dbl, fptr(buf, k)));
        return f;
    }
    Value *mul(Value *x, Value *y) { return B.CreateFMul(x, y); }
    Value *add(Value *x, Value *y) { return B.CreateFAdd(x, y); }

    // The jet rules below leave out every term with a factor that is a zero lane of its
    // operand's map (a constant 0 here, an exact zero in every run), and where they end
    // with + 0 (zeros) also every term with a partial that is a constant 0 (a quotient's by
    // its numerator alone, or by two numerators and the denominator): such a term is a zero,
    // and a sum with and without zeros differs at most in the sign of a zero result, while
    // a product of factors that are equal up to the sign of zero does the same. Where a map
    // makes such lanes the executor's rules write out every term and end each lane with + 0,
    // which makes every zero lane +0; so do these, and the two agree bit for bit where no
    // term overflows: where the factors are within kRuleBound (checked before, by
    // any_beyond: beyond it, or NaN, the routine runs). Null stands for a left-out term.
    static constexpr double kRuleBound = 0x1p250;   // four factors within it stay finite
    static std::vector<Value *> held(const std::vector<Value *> &u) {
        std::vector<Value *> out(u.size());
        for (size_t t = 0; t < u.size(); t++) {
            auto *c = dyn_cast<ConstantFP>(u[t]);
            out[t] = c && c->isZero() ? nullptr : u[t];
        }
        return out;
    }
    Value *zmul(Value *x, Value *y) { return x && y ? mul(x, y) : nullptr; }
    Value *zadd(Value *x, Value *y) { return !x ? y : !y ? x : add(x, y); }
    Value *zsum(std::initializer_list<Value *> xs) {
        Value *s = nullptr;
        for (Value *x : xs) s = zadd(s, x);
        return s;
    }
    std::vector<Value *> lanes_out(const std::vector<Value *> &g, bool zeros) {
        std::vector<Value *> out;
        for (Value *x : g) out.push_back(!zeros ? x : x ? add(x, cd(0.0)) : cd(0.0));
        return out;
    }
    // Whether any of the values that are not constants is NaN or beyond kRuleBound: the
    // routine then runs a rule that leaves out terms.
    Value *any_beyond(std::initializer_list<const std::vector<Value *> *> groups) {
        Value *acc = ConstantInt::getFalse(Cx);
        for (const std::vector<Value *> *g : groups)
            for (Value *v : *g)
                if (!isa<Constant>(v))
                    acc = B.CreateOr(acc, B.CreateFCmpUGT(B.CreateUnaryIntrinsic(Intrinsic::fabs, v), cd(kRuleBound)));
        return acc;
    }

    // g = f(u) with f = (value, first, second, third derivative).
    std::vector<Value *> rule_chain1(const LangPattern &P, const std::vector<Value *> &partials, const std::vector<Value *> &lanes,
                                     bool zeros) {
        const int K = prog.order;
        const int m = int(P.vars.size());
        const std::vector<Value *> u = held(lanes), f = zeros ? held(partials) : partials;
        std::vector<Value *> g;
        for (int t = 0; t < m; t++) g.push_back(zmul(f[1], u[size_t(t)]));
        if (K >= 2)
            for (int q = 0, c = m; q < P.n2; q++, c++) {
                Value *ui = u[size_t(P.l2[size_t(2 * q)])], *uj = u[size_t(P.l2[size_t(2 * q + 1)])];
                g.push_back(zadd(zmul(f[1], u[size_t(c)]), zmul(zmul(f[2], ui), uj)));
            }
        if (K >= 3)
            for (int q = 0, c = m + P.n2; q < P.n3; q++, c++) {
                const int32_t *e = P.l3.data() + 6 * q;
                Value *ui = u[size_t(e[0])], *uj = u[size_t(e[1])], *uk = u[size_t(e[2])];
                Value *pairs = zsum({zmul(u[size_t(e[3])], uk), zmul(u[size_t(e[4])], uj), zmul(u[size_t(e[5])], ui)});
                g.push_back(zsum({zmul(f[1], u[size_t(c)]), zmul(f[2], pairs), zmul(zmul(zmul(f[3], ui), uj), uk)}));
            }
        return lanes_out(g, zeros);
    }

    // g = f(u, v) with f = (value, fu, fv, fuu, fuv, fvv, fuuu, fuuv, fuvv, fvvv).
    std::vector<Value *> rule_chain2(const LangPattern &P, const std::vector<Value *> &partials, const std::vector<Value *> &u_lanes,
                                     const std::vector<Value *> &v_lanes, bool zeros) {
        const int K = prog.order;
        const int m = int(P.vars.size());
        const std::vector<Value *> u = held(u_lanes), v = held(v_lanes), f = zeros ? held(partials) : partials;
        std::vector<Value *> g;
        for (int t = 0; t < m; t++) g.push_back(zadd(zmul(f[1], u[size_t(t)]), zmul(f[2], v[size_t(t)])));
        if (K >= 2)
            for (int q = 0, c = m; q < P.n2; q++, c++) {
                size_t i = size_t(P.l2[size_t(2 * q)]), j = size_t(P.l2[size_t(2 * q + 1)]);
                g.push_back(zsum({zmul(f[1], u[size_t(c)]), zmul(f[2], v[size_t(c)]), zmul(zmul(f[3], u[i]), u[j]),
                                  zmul(f[4], zadd(zmul(u[i], v[j]), zmul(u[j], v[i]))), zmul(zmul(f[5], v[i]), v[j])}));
            }
        if (K >= 3)
            for (int q = 0, c = m + P.n2; q < P.n3; q++, c++) {
                const int32_t *e = P.l3.data() + 6 * q;
                size_t i = size_t(e[0]), j = size_t(e[1]), k = size_t(e[2]);
                Value *uij = u[size_t(e[3])], *uik = u[size_t(e[4])], *ujk = u[size_t(e[5])];
                Value *vij = v[size_t(e[3])], *vik = v[size_t(e[4])], *vjk = v[size_t(e[5])];
                g.push_back(zsum({
                    zmul(f[1], u[size_t(c)]),
                    zmul(f[2], v[size_t(c)]),
                    zmul(f[3], zsum({zmul(uij, u[k]), zmul(uik, u[j]), zmul(ujk, u[i])})),
                    zmul(f[4], zsum({zmul(uij, v[k]), zmul(uik, v[j]), zmul(ujk, v[i]), zmul(vij, u[k]), zmul(vik, u[j]),
                                     zmul(vjk, u[i])})),
                    zmul(f[5], zsum({zmul(vij, v[k]), zmul(vik, v[j]), zmul(vjk, v[i])})),
                    zmul(zmul(zmul(f[6], u[i]), u[j]), u[k]),
                    zmul(f[7], zsum({zmul(zmul(u[i], u[j]), v[k]), zmul(zmul(u[i], u[k]), v[j]), zmul(zmul(u[j], u[k]), v[i])})),
                    zmul(f[8], zsum({zmul(zmul(u[i], v[j]), v[k]), zmul(zmul(u[j], v[i]), v[k]), zmul(zmul(u[k], v[i]), v[j])})),
                    zmul(zmul(zmul(f[9], v[i]), v[j]), v[k]),
                }));
            }
        return lanes_out(g, zeros);
    }

    // g = a b by Leibniz.
    std::vector<Value *> rule_mul(const LangPattern &P, Value *a, Value *b, const std::vector<Value *> &u_lanes,
                                  const std::vector<Value *> &v_lanes, bool zeros) {
        const int K = prog.order;
        const int m = int(P.vars.size());
        const std::vector<Value *> u = held(u_lanes), v = held(v_lanes);
        std::vector<Value *> g;
        for (int t = 0; t < m; t++) g.push_back(zadd(zmul(u[size_t(t)], b), zmul(a, v[size_t(t)])));
        if (K >= 2)
            for (int q = 0, c = m; q < P.n2; q++, c++) {
                size_t i = size_t(P.l2[size_t(2 * q)]), j = size_t(P.l2[size_t(2 * q + 1)]);
                g.push_back(zsum({zmul(u[size_t(c)], b), zmul(u[i], v[j]), zmul(u[j], v[i]), zmul(a, v[size_t(c)])}));
            }
        if (K >= 3)
            for (int q = 0, c = m + P.n2; q < P.n3; q++, c++) {
                const int32_t *e = P.l3.data() + 6 * q;
                size_t i = size_t(e[0]), j = size_t(e[1]), k = size_t(e[2]);
                g.push_back(zsum({zmul(u[size_t(c)], b), zmul(u[size_t(e[3])], v[k]), zmul(u[size_t(e[4])], v[j]),
                                  zmul(u[size_t(e[5])], v[i]), zmul(u[i], v[size_t(e[5])]), zmul(u[j], v[size_t(e[4])]),
                                  zmul(u[k], v[size_t(e[3])]), zmul(a, v[size_t(c)])}));
            }
        return lanes_out(g, zeros);
    }

    // The value and lanes of a rule run as straight code, its value a number (a missing one
    // goes to the executor's routine, which fills the lanes): the lanes are all read before
    // the first store, so a target that is also an operand needs no scratch.
    void store_rule(int32_t d, Value *v, const std::vector<Value *> &g) {
        st(d, v);
        for (size_t t = 0; t < g.size(); t++) B.CreateStore(g[t], cell(d + 1 + int32_t(t)));
    }

    // One instruction into the block of its pc: each family of operations has its emitter.
    void instr(int32_t pc) {
        const LangInstr &I = code.instrs[size_t(pc)];
        at_pc = pc;
        switch (I.op) {
        case kBcEnd: case kBcStop: case kBcFail: case kBcAbort: return group_end(I, pc);
        case kBcMov: case kBcNeg: case kBcAdd: case kBcSub: case kBcMul: case kBcDiv: return value_arith(I, pc);
        case kBcPow: case kBcFn1: case kBcFn2: return value_function(I, pc);
        case kBcFold: case kBcOpMin: case kBcOpMax: case kBcCmp: case kBcNot: case kBcAnd: case kBcOr: case kBcIn:
            return value_logic(I, pc);
        case kBcJmp: case kBcJf: case kBcJeq: case kBcJne: case kBcJlt: case kBcJle: case kBcJgt: case kBcJge:
        case kBcLoad: case kBcStore: case kBcDoTest:
            return control(I, pc);
        case kBcZeroLanes: case kJMov: case kJNeg: return jet_move(I, pc);
        case kJAdd: case kJSub: case kJMul: return jet_arith(I, pc);
        case kJFn1: return jet_fn1(I, pc);
        case kJDiv: case kJPow: case kJPowC: case kJFn2: return jet_binary(I, pc);
        case kJFold: case kJOpMin: case kJOpMax:
            routine_p(R->jbinary, pc);
            return next(pc);
        default:
            // translatable() keeps every other operation out.
            VT_ASSERT(!translatable(I.op));
            return ret(call_p(R->fail, i32, {i8p, i32, i32}, {ctx, ci(pc), ci(kFailStatement)}));
        }
    }

    // The ends of a group: its return code, after ABORT's code is stored.
    void group_end(const LangInstr &I, int32_t pc) {
        switch (I.op) {
        case kBcEnd: return ret(ci(kRunEnd));
        case kBcStop: return ret(ci(kRunStop));
        case kBcFail: return ret(call_p(R->fail, i32, {i8p, i32, i32}, {ctx, ci(pc), ci(kFailStatement)}));
        case kBcAbort:
            B.CreateStore(I.a >= 0 ? ld(I.a) : cd(-1), B.CreateLoad(dptr, field(int(offsetof(JitCtx, abort_code)), PointerType::getUnqual(dptr))));
            return ret(ci(kRunAbort));
        default: VT_ASSERT(!"group_end: an operation of another family"); return;
        }
    }

    // Moves and value arithmetic, each checked as the executor checks it.
    void value_arith(const LangInstr &I, int32_t pc) {
        switch (I.op) {
        case kBcMov: st(I.d, ld(I.a)); return next(pc);
        case kBcNeg: {
            Value *a = ld(I.a);
            st(I.d, unless(is_missing(a), B.CreateFNeg(a), [&]() { return note(kNoteMissingOperand); }));
            return next(pc);
        }
        case kBcAdd: case kBcSub: case kBcMul: {
            Value *a = ld(I.a), *b = ld(I.b);
            Value *v = I.op == kBcAdd ? B.CreateFAdd(a, b) : I.op == kBcSub ? B.CreateFSub(a, b) : B.CreateFMul(a, b);
            st(I.d, checked(v, a, b));
            return next(pc);
        }
        case kBcDiv: {
            Value *a = ld(I.a), *b = ld(I.b);
            Value *by_zero = B.CreateAnd(B.CreateFCmpOEQ(b, cd(0.0)), B.CreateNot(is_missing(a)));
            Value *q = B.CreateFDiv(a, b);
            Value *v = unless(by_zero, q, [&]() { return note(kNoteDivZero); });
            // The quotient's own check only where the divisor was not zero (the executor
            // stores the note's missing value as it is).
            Value *bad = B.CreateAnd(B.CreateNot(by_zero), not_finite(v));
            st(I.d, unless(bad, v, [&]() { return call_p(R->arith_failed, dbl, {i8p, i32, dbl, dbl}, {ctx, ci(pc), a, b}); }));
            return next(pc);
        }
        default: VT_ASSERT(!"value_arith: an operation of another family"); return;
        }
    }

    // Powers and functions of values: the written rules inline, the others called.
    void value_function(const LangInstr &I, int32_t pc) {
        switch (I.op) {
        case kBcPow: {
            Value *a = ld(I.a), *b = ld(I.b);
            if (constant_two(I.b)) {
                st(I.d, value_written(is_missing(a), kRuleSquare, I.a, a, pc));
                return next(pc);
            }
            st(I.d, value_rule(B.CreateOr(is_missing(a), is_missing(b)), reinterpret_cast<void *>(R->pow_const),
                               {dbl, dbl, i32}, {a, b, ci(0)}));
            return next(pc);
        }
        case kBcFn1: {
            Value *a = ld(I.a);
            if (const int rule = unary_rule(R->function_at(I.fn))) {
                st(I.d, value_written(is_missing(a), rule, I.a, a, pc));
                return next(pc);
            }
            st(I.d, value_rule(is_missing(a), reinterpret_cast<void *>(R->function_at(I.fn)->unary), {dbl, i32}, {a, ci(0)}));
            return next(pc);
        }
        case kBcFn2: {
            Value *a = ld(I.a), *b = ld(I.b);
            st(I.d, value_rule(B.CreateOr(is_missing(a), is_missing(b)), reinterpret_cast<void *>(R->function_at(I.fn)->binary),
                               {dbl, dbl, i32}, {a, b, ci(0)}));
            return next(pc);
        }
        default: VT_ASSERT(!"value_function: an operation of another family"); return;
        }
    }

    // Folds, minimum and maximum, comparisons, logic and IN lists.
    void value_logic(const LangInstr &I, int32_t pc) {
        switch (I.op) {
        case kBcFold:
            st(I.d, call_p(R->fold, dbl, {i32, dbl, dbl}, {ci(I.fn), ld(I.a), ld(I.b)}));
            return next(pc);
        case kBcOpMin: case kBcOpMax:
            st(I.d, call_p(R->opminmax, dbl, {i32, dbl, dbl}, {ci(I.op == kBcOpMin), ld(I.a), ld(I.b)}));
            return next(pc);
        case kBcCmp: st(I.d, as_double(compare(I.fn, ld(I.a), ld(I.b)))); return next(pc);
        case kBcNot: st(I.d, as_double(B.CreateNot(truth(ld(I.a))))); return next(pc);
        case kBcAnd: st(I.d, as_double(B.CreateAnd(truth(ld(I.a)), truth(ld(I.b))))); return next(pc);
        case kBcOr: st(I.d, as_double(B.CreateOr(truth(ld(I.a)), truth(ld(I.b))))); return next(pc);
        case kBcIn: st(I.d, routine_p(R->in, pc)); return next(pc);
        default: VT_ASSERT(!"value_logic: an operation of another family"); return;
        }
    }

    // Jumps, array elements and DO tests: where the group goes next.
    void control(const LangInstr &I, int32_t pc) {
        switch (I.op) {
        case kBcJmp: {
            if (I.fn != 1) { B.CreateBr(blocks[size_t(I.c)]); return; }
            Value *at = B.CreateLoad(PointerType::getUnqual(i64), field(int(offsetof(JitCtx, back_edges)), PointerType::getUnqual(PointerType::getUnqual(i64))));
            Value *n = B.CreateAdd(B.CreateLoad(i64, at), ConstantInt::get(i64, 1));
            B.CreateStore(n, at);
            BasicBlock *over = BasicBlock::Create(Cx, "loop_limit", fn);
            B.CreateCondBr(B.CreateICmpSGT(n, ConstantInt::get(i64, uint64_t(kLangLoopLimit))), over, blocks[size_t(I.c)]);
            B.SetInsertPoint(over);
            return ret(call_p(R->fail, i32, {i8p, i32, i32}, {ctx, ci(pc), ci(kFailLoopLimit)}));
        }
        case kBcJf: {
            Value *t = truth(ld(I.a));
            if (I.fn == 0) t = B.CreateNot(t);
            B.CreateCondBr(t, blocks[size_t(I.c)], blocks[size_t(pc + 1)]);
            return;
        }
        case kBcJeq: case kBcJne: case kBcJlt: case kBcJle: case kBcJgt: case kBcJge: {
            Value *holds = compare(kOpEq + (I.op - kBcJeq), ld(I.a), ld(I.b));
            if (I.d != 1) holds = B.CreateNot(holds);
            B.CreateCondBr(holds, blocks[size_t(I.c)], blocks[size_t(pc + 1)]);
            return;
        }
        case kBcLoad: return go_on_or_return(routine_p(R->load, pc), pc);
        case kBcStore: return go_on_or_return(routine_p(R->store, pc), pc);
        case kBcDoTest: {
            Value *rc = routine_p(R->dotest, pc);
            BasicBlock *other = BasicBlock::Create(Cx, "do_exit", fn), *stop = BasicBlock::Create(Cx, "stop", fn);
            B.CreateCondBr(B.CreateICmpEQ(rc, ci(0)), blocks[size_t(pc + 1)], other);
            B.SetInsertPoint(other);
            B.CreateCondBr(B.CreateICmpEQ(rc, ci(1)), blocks[size_t(I.c)], stop);
            B.SetInsertPoint(stop);
            return ret(rc);
        }
        default: VT_ASSERT(!"control: an operation of another family"); return;
        }
    }

    // Zero lanes, jet moves and negation.
    void jet_move(const LangInstr &I, int32_t pc) {
        switch (I.op) {
        case kBcZeroLanes: {
            Value *fillv = B.CreateSelect(is_missing(ld(I.d)), missing, cd(0.0));
            lanes(I.c, any_local(I.d + 1, I.c), [&](Value *t) { B.CreateStore(fillv, lane_at(I.d + 1, t)); });
            return next(pc);
        }
        case kJMov: {
            const LangJetOp &j = code.jops[size_t(I.c)];
            Value *v = ld(I.a);
            if (j.a_map == kMapNone) {
                // A constant or a value without lanes: zero lanes, or missing ones.
                st(I.d, v);
                Value *fillv = B.CreateSelect(is_missing(v), missing, cd(0.0));
                lanes(j.lanes, lanes_straight(I, j), [&](Value *t) { B.CreateStore(fillv, lane_at(I.d + 1, t)); });
            } else if (j.a_map == kMapSame && I.a == I.d) {
                st(I.d, v);
            } else if (inline_map(j.a_map, j.lanes)) {
                st(I.d, v);
                Value *m = is_missing(v);
                lanes(j.lanes, lanes_straight(I, j), [&](Value *t) {
                    B.CreateStore(B.CreateSelect(m, missing, operand_lane(I.a, j.a_map, j.a_lanes, j.lanes, t)),
                                  lane_at(I.d + 1, t));
                });
            } else {
                routine_p(R->jmov, pc);
            }
            return next(pc);
        }
        case kJNeg: {
            const LangJetOp &j = code.jops[size_t(I.c)];
            if (!inline_map(j.a_map, j.lanes)) {
                routine_p(R->jneg, pc);
                return next(pc);
            }
            Value *a = ld(I.a);
            // Lane by lane, each read before it is written: safe in place. Zero lanes are
            // negated as the executor negates them.
            lanes(j.lanes, lanes_straight(I, j), [&](Value *t) {
                B.CreateStore(B.CreateFNeg(operand_lane(I.a, j.a_map, j.a_lanes, j.lanes, t)), lane_at(I.d + 1, t));
            });
            Value *v = unless(is_missing(a), B.CreateFNeg(a), [&]() { return note(kNoteMissingOperand); });
            jet_store(I.d, v, j.lanes, nullptr, true);
            return next(pc);
        }
        default: VT_ASSERT(!"jet_move: an operation of another family"); return;
        }
    }

    // Jet sums, differences and products.
    void jet_arith(const LangInstr &I, int32_t pc) {
        const LangJetOp &j = code.jops[size_t(I.c)];
        const bool product = I.op == kJMul && j.a_map != kMapNone && j.b_map != kMapNone;
        if (!product && (!inline_map(j.a_map, j.lanes) || !inline_map(j.b_map, j.lanes))) {
            routine_p(R->jarith, pc);
            return next(pc);
        }
        // A finite result has operands that are numbers: the executor's usual case, or its
        // general one with the same lanes. Anything else goes to the routine. A factor
        // without lanes multiplies lanes that may be NaN: folded in as a constant, -1 would
        // become a negation, which flips a NaN's sign where the product keeps it.
        const bool scales = I.op == kJMul && !product;
        Value *a = scales ? ld_opaque(I.a) : ld(I.a), *b = scales ? ld_opaque(I.b) : ld(I.b);
        Value *v = I.op == kJAdd ? B.CreateFAdd(a, b) : I.op == kJSub ? B.CreateFSub(a, b) : B.CreateFMul(a, b);
        or_helper(not_finite(v), R->jarith, pc);
        if (product && rule_inline(j)) {
            std::vector<Value *> u = lane_values(I.a, j.a_map, j.a_lanes, j.lanes);
            std::vector<Value *> w = lane_values(I.b, j.b_map, j.b_lanes, j.lanes);
            const bool zeros = jet_rule_zeros(j, false);
            const std::vector<Value *> values = {a, b};
            or_helper(zeros ? any_beyond({&u, &w, &values}) : any_nan({&u, &w}), R->jarith, pc);
            store_rule(I.d, v, rule_mul(prog.patterns[size_t(j.pat)], a, b, u, w, zeros));
            return next(pc);
        }
        if (product) {
            bool in_target;
            Value *u = operand_ptr(I.a, j.a_map, j.a_lanes, j.lanes, kScratchA);
            Value *w = operand_ptr(I.b, j.b_map, j.b_lanes, j.lanes, kScratchB);
            Value *g = out_ptr(I, &in_target);
            const bool zeros = jet_rule_zeros(j, false);
            call_p(R->mul, Type::getVoidTy(Cx), {i32, i8p, dbl, dbl, dptr, dptr, dptr, i32},
                   {ci(prog.order), pattern(j.pat), a, b, u, w, g, ci(zeros ? 1 : 0)});
            jet_store(I.d, v, j.lanes, g, in_target);
            return next(pc);
        }
        lanes(j.lanes, lanes_straight(I, j), [&](Value *t) {
            Value *g;
            if (I.op == kJAdd)
                g = add_lanes(operand_lane(I.a, j.a_map, j.a_lanes, j.lanes, t), operand_lane(I.b, j.b_map, j.b_lanes, j.lanes, t));
            else if (I.op == kJSub)
                g = B.CreateFSub(operand_lane(I.a, j.a_map, j.a_lanes, j.lanes, t), operand_lane(I.b, j.b_map, j.b_lanes, j.lanes, t));
            else if (j.a_map == kMapNone) g = B.CreateFMul(a, operand_lane(I.b, j.b_map, j.b_lanes, j.lanes, t));
            else g = B.CreateFMul(b, operand_lane(I.a, j.a_map, j.a_lanes, j.lanes, t));
            B.CreateStore(g, lane_at(I.d + 1, t));
        });
        st(I.d, v);
        return next(pc);
    }

    // A function of one argument with its jet.
    void jet_fn1(const LangInstr &I, int32_t pc) {
        const LangJetOp &j = code.jops[size_t(I.c)];
        if (!inline_map(j.a_map, j.lanes)) {
            routine_p(R->jfn1, pc);
            return next(pc);
        }
        // The usual case here, everything else by the routine (the rule runs again
        // there: it has no side effect).
        const bool zeros = jet_rule_zeros(j, false);
        Value *a = ld(I.a);
        or_helper(is_missing(a), R->jfn1, pc);
        const int rule = unary_rule(R->function_at(I.fn));
        std::vector<Value *> written;
        if (rule) {
            Value *unused = nullptr;
            or_helper(rule_fails(rule, a, nullptr, &unused), R->jfn1, pc);
            written = rule_partials_kept(rule, I.a, a, pc);
            or_helper(B.CreateNot(finite_from(written, 1, prog.order + 1)), R->jfn1, pc);
        } else {
            Value *st_code = rule_call(reinterpret_cast<void *>(R->function_at(I.fn)->unary), {dbl, i32, dptr},
                                       {a, ci(prog.order), B.CreateBitCast(f1buf, dptr)});
            or_helper(B.CreateICmpNE(st_code, ci(0)), R->jfn1, pc);
            or_helper(B.CreateNot(all_finite(f1buf, prog.order + 1)), R->jfn1, pc);
        }
        if (rule_inline(j)) {
            std::vector<Value *> f = rule ? written : partials(f1buf, {0, 1, 2, 3});
            std::vector<Value *> u = lane_values(I.a, j.a_map, j.a_lanes, j.lanes);
            const std::vector<Value *> fk(f.begin() + 1, f.begin() + 1 + prog.order);
            or_helper(B.CreateOr(is_missing(f[0]), zeros ? any_beyond({&u, &fk}) : any_nan({&u})), R->jfn1, pc);
            store_rule(I.d, f[0], rule_chain1(prog.patterns[size_t(j.pat)], f, u, zeros));
            return next(pc);
        }
        // A pattern too wide to write out: the routine reads the partials from the buffer.
        spill(f1buf, written, prog.order + 1);
        bool in_target;
        Value *u = operand_ptr(I.a, j.a_map, j.a_lanes, j.lanes, kScratchA);
        Value *g = out_ptr(I, &in_target);
        chain1(f1buf, u, g, j.pat, zeros);
        jet_store(I.d, B.CreateLoad(dbl, fptr(f1buf, 0)), j.lanes, g, in_target);
        return next(pc);
    }

    // Division, powers and functions of two arguments with their jets.
    void jet_binary(const LangInstr &I, int32_t pc) {
        const LangJetOp &j = code.jops[size_t(I.c)];
        if (!inline_map(j.a_map, j.lanes) || !inline_map(j.b_map, j.lanes)) {
            routine_p(R->jbinary, pc);
            return next(pc);
        }
        Value *a = ld(I.a), *b = ld(I.b);
        or_helper(B.CreateOr(is_missing(a), is_missing(b)), R->jbinary, pc);
        const int K = prog.order;
        // Whether the rules leave out terms (and end their lanes with + 0).
        const bool zeros = jet_rule_zeros(j, I.op == kJDiv);
        // Division and squares written out: their partials as values, laid out as the
        // routine's buffer (a square's as a function of one argument).
        const int rule = I.op == kJDiv ? kRuleDiv : I.op == kJPowC && constant_two(I.b) ? kRuleSquare : kRuleCalled;
        std::vector<Value *> written;
        if (rule) {
            Value *q = nullptr;
            or_helper(rule_fails(rule, a, b, &q), R->jbinary, pc);
            written = rule_partials(rule, a, b, q);
        } else {
            void *routine_addr = I.op == kJPow    ? reinterpret_cast<void *>(R->pow2)
                                 : I.op == kJPowC ? reinterpret_cast<void *>(R->pow_const)
                                                  : reinterpret_cast<void *>(R->function_at(I.fn)->binary);
            Value *st_code =
                rule_call(routine_addr, {dbl, dbl, i32, dptr}, {a, b, ci(K), B.CreateBitCast(fbuf, dptr)});
            or_helper(B.CreateICmpNE(st_code, ci(0)), R->jbinary, pc);
        }
        auto parts = [&](std::initializer_list<int> at) {
            if (written.empty()) return partials(fbuf, at);
            std::vector<Value *> f;
            for (int k : at) f.push_back(written[size_t(k)]);
            return f;
        };
        if (rule_inline(j)) {
            const LangPattern &P = prog.patterns[size_t(j.pat)];
            std::vector<Value *> g;
            if (I.op == kJPowC) {
                // The executor takes these partials as they come: one that is NaN or
                // beyond the rules' bound goes to its routine with the lanes'.
                std::vector<Value *> f = parts({0, 1, 2, 3});
                std::vector<Value *> u = lane_values(I.a, j.a_map, j.a_lanes, j.lanes);
                std::vector<Value *> fk(f.begin() + 1, f.begin() + 1 + K);
                or_helper(zeros ? any_beyond({&u, &fk}) : any_nan({&u, &fk}), R->jbinary, pc);
                g = rule_chain1(P, f, u, zeros);
            } else if (j.b_map == kMapNone || j.a_map == kMapNone) {
                const bool by_a = j.b_map == kMapNone;
                // Partials that are not finite are beyond the bound too: the routine notes them.
                std::vector<Value *> f = by_a ? parts({0, 1, 3, 6}) : parts({0, 2, 5, 9});
                std::vector<Value *> fk(f.begin() + 1, f.begin() + 1 + K);
                if (!zeros) {
                    Value *ok = ConstantInt::getTrue(Cx);
                    for (int k = 1; k <= K; k++) ok = B.CreateAnd(ok, B.CreateNot(not_finite(f[size_t(k)])));
                    or_helper(B.CreateNot(ok), R->jbinary, pc);
                }
                std::vector<Value *> u = by_a ? lane_values(I.a, j.a_map, j.a_lanes, j.lanes)
                                              : lane_values(I.b, j.b_map, j.b_lanes, j.lanes);
                or_helper(zeros ? any_beyond({&u, &fk}) : any_nan({&u}), R->jbinary, pc);
                g = rule_chain1(P, f, u, zeros);
            } else {
                const int np = K >= 3 ? 10 : (K == 2 ? 6 : 3);
                std::vector<Value *> f = parts({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
                std::vector<Value *> fk(f.begin() + 1, f.begin() + np);
                if (!zeros) or_helper(B.CreateNot(finite_from(f, 1, np)), R->jbinary, pc);
                std::vector<Value *> u = lane_values(I.a, j.a_map, j.a_lanes, j.lanes);
                std::vector<Value *> w = lane_values(I.b, j.b_map, j.b_lanes, j.lanes);
                or_helper(zeros ? any_beyond({&u, &w, &fk}) : any_nan({&u, &w}), R->jbinary, pc);
                g = rule_chain2(P, f, u, w, zeros);
            }
            // A missing value with partials that are numbers: the executor's lanes go missing.
            Value *v = parts({0})[0];
            or_helper(is_missing(v), R->jbinary, pc);
            store_rule(I.d, v, g);
            return next(pc);
        }
        // Too wide to write out: the routines read the partials from the buffer.
        spill(fbuf, written, rule == kRuleDiv ? (K >= 3 ? 10 : K == 2 ? 6 : K == 1 ? 3 : 1) : K + 1);
        bool in_target;
        Value *g = out_ptr(I, &in_target);
        if (I.op == kJPowC) {
            chain1(fbuf, operand_ptr(I.a, j.a_map, j.a_lanes, j.lanes, kScratchA), g, j.pat, zeros);
        } else if (j.b_map == kMapNone || j.a_map == kMapNone) {
            // One operand without lanes: the partials by the other, as a unary rule.
            static const int by_a[4] = {0, 1, 3, 6}, by_b[4] = {0, 2, 5, 9};
            const int *pick = j.b_map == kMapNone ? by_a : by_b;
            for (int k = 0; k <= K; k++) B.CreateStore(B.CreateLoad(dbl, fptr(fbuf, pick[k])), fptr(f1buf, k));
            or_helper(B.CreateNot(all_finite(f1buf, K + 1)), R->jbinary, pc);
            Value *u = j.b_map == kMapNone ? operand_ptr(I.a, j.a_map, j.a_lanes, j.lanes, kScratchA)
                                           : operand_ptr(I.b, j.b_map, j.b_lanes, j.lanes, kScratchB);
            chain1(f1buf, u, g, j.pat, zeros);
        } else {
            or_helper(B.CreateNot(all_finite(fbuf, K >= 3 ? 10 : (K == 2 ? 6 : 3))), R->jbinary, pc);
            Value *u = operand_ptr(I.a, j.a_map, j.a_lanes, j.lanes, kScratchA);
            Value *w = operand_ptr(I.b, j.b_map, j.b_lanes, j.lanes, kScratchB);
            call_p(R->chain2, Type::getVoidTy(Cx), {i32, i8p, dptr, dptr, dptr, dptr, i32},
                   {ci(K), pattern(j.pat), B.CreateBitCast(fbuf, dptr), u, w, g, ci(zeros ? 1 : 0)});
        }
        jet_store(I.d, B.CreateLoad(dbl, fptr(fbuf, 0)), j.lanes, g, in_target);
        return next(pc);
    }
};

}  // namespace

Function *emit_group(Module &m, const LangProgram &p, const LangCode &code, const std::vector<uint8_t> &homes,
                     const std::vector<uint8_t> &steady, const std::string &name, int32_t start) {
    return GroupEmitter(m, p, code, homes, steady).emit(name, start);
}

}  // namespace vt_native
