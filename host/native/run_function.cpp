// The run function of one code stream: what host_lang_run's executor path does with a
// stream, as one native function.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <llvm/IR/IRBuilder.h>

#include "host/lang/bytecode.h"
#include "host/lang/missing_values.h"
#include "host/native/translator.h"
#include "module/invariant.h"

namespace vt_native {

using namespace llvm;

namespace {

// The run function of one code stream: the whole run host_lang_run's executor path makes of
// it, so that a native run is one call from the host. The set-up's cells are fixed per
// stream, so clearing them is straight stores of constants; the redirected values are read
// from the module's addresses, which the program holds from its finalizing on; the groups
// are called directly.
class RunEmitter {
public:
    RunEmitter(Module &m, const LangProgram &p, const LangCode &c, const LangVariant *v)
        : M(m), Cx(m.getContext()), B(m.getContext()), prog(p), code(c), variant(v) {
        dbl = Type::getDoubleTy(Cx);
        i32 = Type::getInt32Ty(Cx);
        dptr = PointerType::getUnqual(dbl);
    }

    // groups: the statements' function, then the hidden groups' in LangHiddenGroup order.
    Function *emit(const std::string &name, Function *const groups[1 + kHiddenGroupCount]) {
        Type *i8p = Type::getInt8PtrTy(Cx);
        fn = Function::Create(FunctionType::get(i32, {i8p, i32}, false), Function::ExternalLinkage, name, M);
        fn->addFnAttr(Attribute::NoUnwind);
        Value *x = fn->getArg(0), *purpose = fn->getArg(1);
        B.SetInsertPoint(BasicBlock::Create(Cx, "setup", fn));
        F = B.CreateLoad(dptr,
                         B.CreateBitCast(B.CreateConstInBoundsGEP1_64(Type::getInt8Ty(Cx), x, offsetof(JitCtx, F)),
                                         PointerType::getUnqual(dptr)),
                         "F");
        // The redirected values first, as the executor's path reads them (they never meet the
        // set-up's cells: redirect_meets_setup).
        VT_ASSERT(!redirect_meets_setup(prog));
        if (!prog.redirect_cells.empty()) {
            Type *i64 = Type::getInt64Ty(Cx);
            Value *flag = B.CreateLoad(i64, B.CreateBitCast(B.CreateConstInBoundsGEP1_64(Type::getInt8Ty(Cx), x,
                                                                                         offsetof(JitCtx, redirect)),
                                                            PointerType::getUnqual(i64)));
            BasicBlock *copy = BasicBlock::Create(Cx, "redirect", fn), *setup = BasicBlock::Create(Cx, "cleared", fn);
            B.CreateCondBr(B.CreateICmpNE(flag, ConstantInt::get(i64, 0)), copy, setup);
            B.SetInsertPoint(copy);
            for (const auto &[at, from] : prog.redirect_cells) {
                Value *src = B.CreateIntToPtr(ConstantInt::get(i64, uint64_t(reinterpret_cast<uintptr_t>(from))), dptr);
                B.CreateStore(B.CreateLoad(dbl, src), cell(at));
            }
            B.CreateBr(setup);
            B.SetInsertPoint(setup);
        }
        Constant *missing = ConstantFP::get(Cx, APFloat(APFloat::IEEEdouble(), APInt(64, std::bit_cast<uint64_t>(lang_missing()))));
        for (size_t k = 0; k < code.clear_cells.size(); k += 2) fill(code.clear_cells[k], code.clear_cells[k + 1], missing);
        for (size_t k = 0; k < code.zero_cells.size(); k += 2)
            fill(code.zero_cells[k], code.zero_cells[k + 1], ConstantFP::get(dbl, 0.0));

        // The statements; ABORT and failures end the run without the hidden groups.
        BasicBlock *finish = BasicBlock::Create(Cx, "finish", fn), *hidden = BasicBlock::Create(Cx, "hidden", fn);
        Value *rc0 = B.CreateCall(groups[0], {x});
        BasicBlock *after_statements = B.GetInsertBlock();
        B.CreateCondBr(B.CreateOr(B.CreateICmpEQ(rc0, ci(kRunAbort)), B.CreateICmpEQ(rc0, ci(kRunFail))), finish, hidden);

        // On their end or STOP: the MODEL group when it has code, then the group the
        // purpose names when the MODEL group ended and that group has code.
        B.SetInsertPoint(hidden);
        Value *rc1 = nonempty(kHiddenModel) ? static_cast<Value *>(B.CreateCall(groups[1 + kHiddenModel], {x})) : ci(kRunEnd);
        BasicBlock *hidden_end = BasicBlock::Create(Cx, "hidden_end", fn);
        std::vector<std::pair<Value *, BasicBlock *>> ends{{rc1, B.GetInsertBlock()}};
        if (nonempty(kHiddenContrast) || nonempty(kHiddenPredict)) {
            BasicBlock *by_purpose = BasicBlock::Create(Cx, "by_purpose", fn);
            B.CreateCondBr(B.CreateICmpEQ(rc1, ci(kRunEnd)), by_purpose, hidden_end);
            B.SetInsertPoint(by_purpose);
            SwitchInst *sw = B.CreateSwitch(purpose, hidden_end);
            ends.push_back({ci(kRunEnd), by_purpose});
            for (int g : {int(kHiddenContrast), int(kHiddenPredict)}) {
                if (!nonempty(g)) continue;
                BasicBlock *run_group = BasicBlock::Create(Cx, "purpose_group", fn);
                sw->addCase(cast<ConstantInt>(ci(g)), run_group);
                B.SetInsertPoint(run_group);
                ends.push_back({B.CreateCall(groups[1 + g], {x}), run_group});
                B.CreateBr(hidden_end);
            }
        } else {
            B.CreateBr(hidden_end);
        }
        B.SetInsertPoint(hidden_end);
        PHINode *rc_hidden = B.CreatePHI(i32, unsigned(ends.size()));
        for (const auto &[v, from] : ends) rc_hidden->addIncoming(v, from);
        // A STOP or ABORT in a hidden group only ends it; a failure fails the run.
        Value *rc_end = B.CreateSelect(B.CreateICmpEQ(rc_hidden, ci(kRunFail)), ci(kRunFail), ci(kRunEnd));
        BasicBlock *after_hidden = B.GetInsertBlock();
        B.CreateBr(finish);

        // Every end: a variant's kept lanes to the cells the module reads, in the planned
        // order, and its other results missing.
        B.SetInsertPoint(finish);
        PHINode *rc = B.CreatePHI(i32, 2);
        rc->addIncoming(rc0, after_statements);
        rc->addIncoming(rc_end, after_hidden);
        if (variant) {
            for (size_t k = 0; k < variant->moves.size(); k += 2)
                B.CreateStore(B.CreateLoad(dbl, cell(variant->moves[k])), cell(variant->moves[k + 1]));
            for (int32_t c : variant->unset) B.CreateStore(missing, cell(c));
        }
        B.CreateRet(rc);
        return fn;
    }

private:
    Module &M;
    LLVMContext &Cx;
    IRBuilder<> B;
    const LangProgram &prog;
    const LangCode &code;
    const LangVariant *variant;           // the stream's variant, or null
    Type *dbl, *i32;
    PointerType *dptr;
    Function *fn = nullptr;
    Value *F = nullptr;

    Constant *ci(int32_t v) { return ConstantInt::get(i32, uint64_t(int64_t(v)), true); }
    Value *cell(int32_t i) { return B.CreateConstInBoundsGEP1_64(dbl, F, uint64_t(i)); }
    bool nonempty(int g) const { return code.instrs[size_t(code.hidden_start[g])].op != kBcEnd; }

    // n cells from `at` set to v: straight stores, or a loop for a long range.
    void fill(int32_t at, int32_t n, Constant *v) {
        constexpr int32_t kStraight = 32;
        if (n <= kStraight) {
            for (int32_t c = at; c < at + n; c++) B.CreateStore(v, cell(c));
            return;
        }
        Type *i64 = Type::getInt64Ty(Cx);
        BasicBlock *pre = B.GetInsertBlock(), *loop = BasicBlock::Create(Cx, "fill", fn),
                   *done = BasicBlock::Create(Cx, "filled", fn);
        B.CreateBr(loop);
        B.SetInsertPoint(loop);
        PHINode *i = B.CreatePHI(i64, 2);
        i->addIncoming(ConstantInt::get(i64, uint64_t(at)), pre);
        B.CreateStore(v, B.CreateInBoundsGEP(dbl, F, i));
        Value *next = B.CreateAdd(i, ConstantInt::get(i64, 1));
        i->addIncoming(next, loop);
        B.CreateCondBr(B.CreateICmpULT(next, ConstantInt::get(i64, uint64_t(at + n))), loop, done);
        B.SetInsertPoint(done);
    }
};

}  // namespace

Function *emit_run(Module &m, const LangProgram &p, const LangCode &code, const LangVariant *variant,
                   const std::string &name, Function *const groups[1 + kHiddenGroupCount]) {
    return RunEmitter(m, p, code, variant).emit(name, groups);
}

}  // namespace vt_native
