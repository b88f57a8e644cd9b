// The translator of compiled programs into native code (qallangjit.so, loaded only when a
// program first pays for compiling): LLVM IR per group, optimized at -O1 with no contraction
// or fast-math and generated per stream, the objects linked by an ORC JIT; the host's routines
// are called at their addresses. Here: the target, the optimization pipeline, code
// generation, linking, and the entry points the host looks up.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ObjectLinkingLayer.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/SmallVectorMemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include "host/native/translator.h"

namespace vt_native {

const JitRoutines *R = nullptr;

namespace {

using namespace llvm;

std::mutex g_compile_lock;

void init_llvm() {
    static std::once_flag once;
    std::call_once(once, []() {
        InitializeNativeTarget();
        InitializeNativeTargetAsmPrinter();
    });
}

// IR optimization at -O1 for the host's target (its vector width; no fast-math flag is
// ever set on an instruction, and the code generator fuses nothing). With the pairing of
// lanes into vector operations, -O1 gives the jet code of a model nearly the instructions
// -O2 does (1% more, measured on the normal and nested benchmark models) at two thirds of
// the optimization's cost: native code is ready that much sooner while the runs wait on
// the executor.
void optimize(Module &m, TargetMachine *tm) {
    LoopAnalysisManager lam;
    FunctionAnalysisManager fam;
    CGSCCAnalysisManager cgam;
    ModuleAnalysisManager mam;
    // The vectorizers pair lanes into vector operations: each lane stays the one IEEE
    // operation it was, so the bits are the same.
    PipelineTuningOptions pto;
    pto.SLPVectorization = true;
    pto.LoopVectorization = true;
    PassBuilder pb(tm, pto);
    pb.registerModuleAnalyses(mam);
    pb.registerCGSCCAnalyses(cgam);
    pb.registerFunctionAnalyses(fam);
    pb.registerLoopAnalyses(lam);
    pb.crossRegisterProxies(lam, fam, cgam, mam);
    ModulePassManager mpm = pb.buildPerModuleDefaultPipeline(OptimizationLevel::O1);
    mpm.run(m, mam);
}

// The JIT and what it compiled, alive as long as the program's native code.
struct Compiled {
    std::unique_ptr<orc::LLJIT> jit;
};

// The machine a compile targets: the host's, with no contraction or fast-math.
Expected<orc::JITTargetMachineBuilder> host_target() {
    auto jtmb = orc::JITTargetMachineBuilder::detectHost();
    if (!jtmb) return jtmb;
    jtmb->getOptions().AllowFPOpFusion = FPOpFusion::Strict;
    jtmb->getOptions().UnsafeFPMath = false;
    jtmb->getOptions().NoInfsFPMath = false;
    jtmb->getOptions().NoNaNsFPMath = false;
    jtmb->setCodeGenOptLevel(CodeGenOpt::Default);
    // Constants and code within reach of a 32-bit offset: one instruction loads a constant
    // instead of two. The linker below places a compile's sections in one block and reports
    // an offset out of reach as an error (the program then stays on the executor).
    jtmb->setCodeModel(CodeModel::Small);
    jtmb->setRelocationModel(Reloc::PIC_);
    return jtmb;
}

// One stream's machine code: its groups and run function, optimized and generated. Each
// stream has a context, a module and a target machine of its own, so that streams are
// built side by side, each generated as soon as it is optimized rather than once the
// longest is.
struct StreamModule {
    std::unique_ptr<MemoryBuffer> object;
    std::string name;
    bool ok = false;
};

void build_stream(const LangProgram &p, int s, const std::vector<uint8_t> &homes, StreamModule *out) {
    auto jtmb = host_target();
    if (!jtmb) {
        consumeError(jtmb.takeError());
        return;
    }
    auto tm = jtmb->createTargetMachine();
    if (!tm) {
        consumeError(tm.takeError());
        return;
    }
    auto context = std::make_unique<LLVMContext>();
    auto module = std::make_unique<Module>("lang" + std::to_string(s), *context);
    module->setDataLayout((*tm)->createDataLayout());
    module->setTargetTriple((*tm)->getTargetTriple().str());
    const LangCode &code = *jit_stream(p, s);
    const int32_t starts[1 + kHiddenGroupCount] = {code.entry, code.hidden_start[0], code.hidden_start[1],
                                                   code.hidden_start[2]};
    Function *groups[1 + kHiddenGroupCount];
    const std::vector<uint8_t> steady = steady_cells(p, code);
    for (int g = 0; g < 1 + kHiddenGroupCount; g++) {
        groups[g] = emit_group(*module, p, code, homes, steady, "g" + std::to_string(s) + "_" + std::to_string(g), starts[g]);
        if (!groups[g]) return;
    }
    out->name = "run" + std::to_string(s);
    emit_run(*module, p, code, s >= 2 ? &p.variants[size_t(s - 2)] : nullptr, out->name, groups);
    // Only the run function calls the groups (an empty hidden group it never calls is
    // dropped). Inlining them into it saves a call per group but costs the compile about
    // a third more (the optimizer goes over the joined function again): a few
    // instructions per run repay that only after some fifty million runs.
    for (Function *g : groups) {
        g->setLinkage(GlobalValue::InternalLinkage);
        g->addFnAttr(Attribute::NoInline);
    }
    if (verifyModule(*module, nullptr)) return;
    optimize(*module, tm->get());
    SmallVector<char, 0> bytes;
    raw_svector_ostream os(bytes);
    legacy::PassManager pm;
    if ((*tm)->addPassesToEmitFile(pm, os, nullptr, CGFT_ObjectFile)) return;
    pm.run(*module);
    out->object = std::make_unique<SmallVectorMemoryBuffer>(std::move(bytes), out->name, false);
    out->ok = true;
}

int compile(const LangProgram &p, JitCompiled *out) {
    if (redirect_meets_setup(p)) return kJitNotCompiled;
    init_llvm();
    auto jtmb = host_target();
    if (!jtmb) {
        consumeError(jtmb.takeError());
        return kJitNotCompiled;
    }
    // Where the host lets it use threads, the streams are built side by side, each on a
    // thread of its own (the first on this one), which generates the stream's machine code
    // as soon as it has optimized it: a compile ends with its longest stream rather than the
    // sum of them, while the step's runs wait on the executor.
    const std::vector<uint8_t> homes = cell_homes(p);
    StreamModule parts[kJitStreams];
    std::vector<std::thread> helpers;
    int first = -1;
    for (int s = 0; s < kJitStreams; s++) {
        if (!jit_stream(p, s)) continue;
        if (first < 0 || out->threads <= 1) {
            if (first < 0) first = s;
            else build_stream(p, s, homes, &parts[s]);
            continue;
        }
        try {
            helpers.emplace_back(build_stream, std::cref(p), s, std::cref(homes), &parts[s]);
        } catch (const std::system_error &) {
            build_stream(p, s, homes, &parts[s]);
        }
    }
    if (first >= 0) build_stream(p, first, homes, &parts[first]);
    for (std::thread &t : helpers) t.join();
    for (int s = 0; s < kJitStreams; s++)
        if (jit_stream(p, s) && !parts[s].ok) return kJitNotCompiled;
    auto jit = orc::LLJITBuilder()
                   .setJITTargetMachineBuilder(std::move(*jtmb))
                   .setObjectLinkingLayerCreator([](orc::ExecutionSession &es, const Triple &) {
                       return Expected<std::unique_ptr<orc::ObjectLayer>>(std::make_unique<orc::ObjectLinkingLayer>(es));
                   })
                   .create();
    if (!jit) {
        consumeError(jit.takeError());
        return kJitNotCompiled;
    }
    // LLVM writes long fills and copies of cells as calls to the C library's routines: the
    // code finds this process's (nothing else is looked up by name).
    orc::SymbolMap libc;
    auto routine = [&](const char *name, void *at) {
        libc[(*jit)->mangleAndIntern(name)] = JITEvaluatedSymbol(pointerToJITTargetAddress(at), JITSymbolFlags::Exported);
    };
    routine("memset", reinterpret_cast<void *>(&std::memset));
    routine("memcpy", reinterpret_cast<void *>(&std::memcpy));
    routine("memmove", reinterpret_cast<void *>(&std::memmove));
    orc::JITDylib &lib = (*jit)->getMainJITDylib();
    if (Error e = lib.define(orc::absoluteSymbols(std::move(libc)))) {
        consumeError(std::move(e));
        return kJitNotCompiled;
    }
    orc::SymbolLookupSet wanted;
    for (int s = 0; s < kJitStreams; s++) {
        if (!parts[s].ok) continue;
        if (Error e = (*jit)->addObjectFile(lib, std::move(parts[s].object))) {
            consumeError(std::move(e));
            return kJitNotCompiled;
        }
        wanted.add((*jit)->mangleAndIntern(parts[s].name));
    }
    // One lookup of every stream's run function: their objects are linked at once.
    auto found = (*jit)->getExecutionSession().lookup(orc::makeJITDylibSearchOrder(&lib), std::move(wanted));
    if (!found) {
        consumeError(found.takeError());
        return kJitNotCompiled;
    }
    JitCompiled got;
    for (int s = 0; s < kJitStreams; s++) {
        if (!parts[s].ok) continue;
        auto at = found->find((*jit)->mangleAndIntern(parts[s].name));
        if (at == found->end()) return kJitNotCompiled;
        got.run[s] = reinterpret_cast<JitRunFn>(static_cast<uintptr_t>(at->second.getAddress()));
    }
    auto *c = new Compiled;
    c->jit = std::move(*jit);
    got.handle = c;
    *out = got;
    return kJitCompiled;
}

}  // namespace
}  // namespace vt_native

extern "C" __attribute__((visibility("default"))) int vt_lang_jit_compile(const LangProgram *p, const JitRoutines *r,
                                                                         JitCompiled *out) {
    std::lock_guard<std::mutex> lock(vt_native::g_compile_lock);
    vt_native::R = r;
    int rc = vt_native::compile(*p, out);
    vt_native::R = nullptr;
    return rc;
}

extern "C" __attribute__((visibility("default"))) void vt_lang_jit_release(void *handle) {
    delete static_cast<vt_native::Compiled *>(handle);
}

extern "C" __attribute__((visibility("default"))) const JitStamp *vt_lang_jit_stamp() { return &kJitStampHere; }
