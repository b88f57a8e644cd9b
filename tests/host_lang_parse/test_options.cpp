// Options of the VANTREL statement: each fragment, with aliases and hidden spellings,
// must leave exactly the listed flags and slots on the procedure statement's node.
#include <gtest/gtest.h>

#include "tests/support/parse_fixture.h"

namespace {

// Checks what the options of the procedure statement leave behind after parsing, mostly from
// tables. Each accepted fragment is put after "vantrel data=d ", parsed from scratch, and the
// resulting node is printed by node_text and compared as a string. DATA= is in every such text, so
// without_data cuts its slot out and a row lists only what its own fragment adds. A second table
// holds fragments that must fail, with the message and column expected. The last tests parse whole
// texts for what a row cannot hold: message wording, a leading PROC and the fields of a data set
// name.
struct OptionCase {
    const char *options;
    const char *expect;   // node_text of the procedure statement without slot 1
};

// An fN is a flag that is set and an sN=value a slot that is filled. Whole strings are compared,
// so one flag too many fails a row just as a missing one does. Flags come first and then slots,
// each in ascending number, whatever order the options were typed in: the last row types QPOINTS=
// first and LISTALL last, yet expects f51 before s6. Numbers show up to 17 significant digits, so
// 0.1 reads 0.10000000000000001. A count in brackets has a slot of its own: fconv=0.001[3] fills
// s46 and s58.
const OptionCase kCases[] = {
    // data sets, integration, empirical Bayes
    {"outq=q", "s89=ds:q/2"},
    {"outr=work.r", "s98=ds:work.r/2"},
    {"subgradient=sg", "f9 s93=ds:sg/2"},
    {"subgrad='/tmp/sg.csv'", "f9 s93=ds:/tmp/sg.csv/2"},
    {"method=gauss", "s5=0"}, {"method=hermite", "s5=0"}, {"method=herm", "s5=0"}, {"method=gh", "s5=0"},
    {"method=firo", "s5=1"}, {"method=firstord", "s5=1"}, {"method=FO", "s5=1"},
    {"method=hardy", "s5=2"},
    {"method=impsamp", "s5=3"}, {"method=is", "s5=3"}, {"method=isamp", "s5=3"},
    {"qpoints=5", "s6=5"}, {"qp=5", "s6=5"}, {"points=5", "s6=5"}, {"p=5", "s6=5"},
    {"npoints=5", "s6=5"}, {"np=5", "s6=5"}, {"qpoints=1", "s6=1"},
    {"qscalefac=1.5", "s7=1.5"}, {"qs=0", "s7=0"}, {"scalefac=2", "s7=2"},
    {"qfac=0.5", "s87=0.5"}, {"qmax=31", "s88=31"}, {"qtol=1e-4", "s81=0.0001"},
    {"noad", "f56"}, {"noadaptive", "f56"}, {"noadscale", "f59"},
    {"seed=123", "s86=123"}, {"seed=-7", "s86=-7"}, {"nosortsub", "f99"},
    {"ebstep=3", "f102 s8=3"}, {"ebsteps=0", "f102 s8=0"},
    {"ebsubstep=2", "f103 s9=2"}, {"ebsubsteps=4", "f103 s9=4"},
    {"ebssfrac=0.5", "f104 s10=0.5"}, {"ebssfrac=1", "f104 s10=1"},
    {"ebtol=1e-6", "f105 s82=9.9999999999999995e-07"}, {"ebsstol=0", "f106 s84=0"},
    {"ebopt", "f67"}, {"ebzstart", "f69"}, {"ebgn", "f70"}, {"empirical", "f8"},
    {"alpha=0.1", "s90=0.10000000000000001"}, {"df=10", "s91=10"}, {"btol=0.001", "s83=0.001"},
    {"singchol=1e-9", "s3=1.0000000000000001e-09"}, {"singsweep=0", "s4=0"}, {"singvar=1", "s85=1"},
    {"lognote", "f73"}, {"lognote=2", "f73 s92=2"}, {"logn=3", "f73 s92=3"},
    {"itdetails", "f62"}, {"start", "f66"}, {"starting", "f66"}, {"hess", "f65"}, {"hessian", "f65"},
    {"cov", "f63"}, {"corr", "f64"}, {"ecov", "f60"}, {"ecorr", "f61"}, {"eder", "f71"}, {"lb", "f72"},
    // optimizer
    {"technique=none", "s11=1"}, {"tech=non", "s11=1"}, {"omethod=no", "s11=1"},
    {"tech=trureg", "s11=2"}, {"om=tr", "s11=2"}, {"tech=newrap", "s11=3"}, {"tech=nra", "s11=3"},
    {"tech=nrridg", "s11=4"}, {"tech=nrr", "s11=4"}, {"tech=nr", "s11=4"},
    {"tech=nrlins", "s11=5"}, {"tech=nrl", "s11=5"}, {"tech=dbldog", "s11=9"}, {"tech=dd", "s11=9"},
    {"tech=quanew", "s11=10"}, {"tech=qn", "s11=10"}, {"tech=duquan", "s11=11"}, {"tech=dqn", "s11=11"},
    {"tech=congra", "s11=13"}, {"tech=cg", "s11=13"}, {"tech=nmsimp", "s11=14"}, {"tech=nms", "s11=14"},
    {"tech=nmsim2", "s11=15"}, {"tech=nm2", "s11=15"},
    {"update=dbfgs", "s13=1"}, {"upd=ddfp", "s13=2"}, {"update=bfgs", "s13=6"}, {"update=dfp", "s13=7"},
    {"update=pb", "s13=11"}, {"update=fr", "s13=12"}, {"update=pr", "s13=13"}, {"update=cd", "s13=14"},
    {"version=2", "s12=2"}, {"vs=3", "s12=3"},
    {"hescal=0", "s14=0"}, {"hesc=3", "s14=3"}, {"hs=1", "s14=1"},
    {"inhessian", "f1"}, {"inhessian=2.5", "f1 s15=2.5"}, {"inhess=1", "f1 s15=1"}, {"hesload", "f1"},
    {"restart=5", "s16=5"}, {"rest=2", "s16=2"}, {"nrestart=3", "s16=3"}, {"nrest=4", "s16=4"},
    {"linesearch=2", "s22=2"}, {"smethod=8", "s22=8"}, {"sm=1", "s22=1"}, {"lis=3", "s22=3"},
    {"lsprecision=0.4", "s25=0.40000000000000002"}, {"lsp=0", "s25=0"}, {"sprecision=1", "s25=1"}, {"sp=2", "s25=2"},
    {"instep=1", "s23=1"}, {"salpha=2", "s23=2"}, {"radius=3", "s23=3"},
    {"dampstep", "f2"}, {"dampstep=2", "f2 s24=2"}, {"ds=1", "f2 s24=1"},
    {"maxstep=10", "s26=10"}, {"maxstep=10[3]", "s26=10 s27=3"},
    {"lceps=1e-8", "s18=1e-08"}, {"lce=0", "s18=0"}, {"cepsilon=1", "s18=1"},
    {"lcsingular=1e-8", "s19=1e-08"}, {"lcsing=0", "s19=0"}, {"lcs=1", "s19=1"}, {"ldctol=2", "s19=2"},
    {"lcdeact=-1", "s20=-1"}, {"lcd=1", "s20=1"}, {"deactol=2", "s20=2"},
    {"optcheck", "f3"}, {"optcheck=0.1", "f3 s29=0.10000000000000001"}, {"dirs=1", "f3 s29=1"},
    {"infstep=5", "s30=5"},
    {"maxiter=100", "s42=100"}, {"maxiter=.", "s42=."}, {"maxit=50[5]", "s42=50 s75=5"},
    {"miniter=2", "s41=2"}, {"minit=0", "s41=0"},
    {"maxfunc=1000", "s43=1000"}, {"maxfu=1", "s43=1"}, {"maxtime=60", "s40=60"}, {"utime=1", "s40=1"},
    {"absconv=-1e10", "s44=-10000000000"}, {"abstol=1", "s44=1"},
    {"absfconv=1e-5", "s45=1.0000000000000001e-05"}, {"absftol=0[2]", "s45=0 s57=2"},
    {"fconv=0.001[3]", "s46=0.001 s58=3"}, {"ftol=1", "s46=1"},
    {"fconv2=0[1]", "s47=0 s59=1"}, {"ftol2=1", "s47=1"},
    {"absxconv=0[4]", "s48=0 s60=4"}, {"absxtol=1", "s48=1"},
    {"xconv=0[2]", "s49=0 s61=2"}, {"xtol=1", "s49=1"},
    {"absgconv=0[2]", "s50=0 s62=2"}, {"absgtol=1", "s50=1"},
    {"gconv=1e-8[2]", "s51=1e-08 s63=2"}, {"gtol=1", "s51=1"},
    {"gconv2=0[3]", "s52=0 s64=3"}, {"gtol2=1", "s52=1"},
    {"fsize=1", "s54=1"}, {"xsize=0", "s55=0"},
    {"fd", "f5"}, {"fd=central", "f5 s32=2"}, {"fd=cen", "f5 s32=2"}, {"fd=c", "f5 s32=2"},
    {"fd=forward", "f5 s32=1"}, {"fd=for", "f5 s32=1"}, {"fidi=f", "f5 s32=1"}, {"fd=3", "f5 s33=3"},
    {"fdhessian", "f6"}, {"fdhessian=central", "f6 s34=2"}, {"fdhes=forward", "f6 s34=1"}, {"fdh=c", "f6 s34=2"},
    {"fdint=obj", "s35=1"}, {"fdint=con", "s35=2"}, {"fdint=all", "s35=3"},
    {"fdigits=8", "s36=8"}, {"cdigits=5", "s37=5"},
    {"gradcheck", "f4"}, {"gradcheck=none", "f4 s31=1"}, {"gc=no", "f4 s31=1"},
    {"gradcheck=fast", "f4 s31=2"}, {"gradcheck=detail", "f4 s31=3"}, {"gradcheck=detailed", "f4 s31=3"},
    {"diahes", "f7"},
    // covariance, singularity, printing, listings
    {"cov=j", "s67=3"}, {"cov=3", "s67=3"}, {"covariance=m", "s67=1"}, {"covmat=u", "s67=6"},
    {"cov=h", "s67=2"}, {"cov=b", "s67=4"}, {"cov=e", "s67=5"}, {"cov=6", "s67=6"},
    {"sigsq=2", "s68=2"},
    {"vardef=df", "s69=\"DF      \""}, {"vardef=n", "s69=\"N       \""}, {"vardef=weight", "s69=\"WEIGHT  \""},
    {"vardef=wgt", "s69=\"WGT     \""}, {"vardef=wdf", "s69=\"WDF     \""},
    {"asingular=1e-8", "s70=1e-08"}, {"asing=0", "s70=0"}, {"msingular=1", "s71=1"}, {"msing=0", "s71=0"},
    {"vsingular=1", "s72=1"}, {"vsing=0", "s72=0"}, {"covsing=0", "s73=0"}, {"singhess=1", "s28=1"},
    {"g4=5", "s74=5"}, {"cfactor=2", "s76=2"},
    {"pall", "f12"}, {"pnone", "f10"}, {"pnon", "f10"}, {"npri", "f10"},
    {"pshort", "f13"}, {"short", "f13"}, {"psho", "f13"},
    {"psummary", "f14"}, {"summary", "f14"}, {"psum", "f14"},
    {"phistory", "f15"}, {"history", "f15"}, {"phis", "f15"},
    {"pinit", "f16"}, {"pin", "f16"}, {"pini", "f16"},
    {"phessian", "f20"}, {"phes", "f20"}, {"phess", "f20"},
    {"noeignum", "f22"}, {"neig", "f22"}, {"peigval", "f23"}, {"peig", "f23"}, {"pcov", "f25"},
    {"list", "f51"}, {"listcode", "f52"}, {"listdep", "f53"}, {"listder", "f55"},
    {"listall", "f51 f52 f53 f55"}, {"xref", "f54"}, {"search", "f57"},
    // hidden spellings, typed without their $
    {"znlp", "f74"}, {"retfail", "f107"}, {"cmpderseq", "f108"}, {"debug", "f49"},
    {"reobs", "f94"}, {"reobsinfo", "f94"}, {"ebmgradterm", "f95"}, {"ebiter", "f97"}, {"mrand", "f100"},
    {"ebmtol=0.001", "s96=0.001"}, {"nthreads=4", "s101=4"}, {"nthreads=-1", "s101=-1"},
    {"flow noflow trace notrace details nodetails debugd nodebugd debugp nodebugp", ""},
    {"derflow noderflow memtrace nomemtrace debugxg nodebugxg opt noopt", ""},
    // several at once, any order, any case
    {"QPoints=7 TECH=QuaNew Update=BFGS Cov=2 ListAll", "f51 f52 f53 f55 s6=7 s11=10 s13=6 s67=2"},
};

// Takes the printed node by value and edits that copy; the text must hold the slot exactly as
// "data=d" prints it, so the data set name in the tests and the literal below have to change
// together.
std::string without_data(std::string t) {
    size_t k = t.find("s1=ds:d/1");
    // The returned sentence equals no expected text, so a lost DATA= fails the caller's comparison
    // and shows the whole node in the failure output.
    if (k == std::string::npos) return "missing DATA= in " + t;
    // 9 is the length of "s1=ds:d/1"; a longer data set name would need another count.
    t.erase(k, 9);
    // One separating blank has to go with the slot. In "f9 s1=ds:d/1 s93=ds:sg/2" the cut at 3
    // leaves two blanks and the one before is dropped, giving "f9 s93=ds:sg/2". With no flags the
    // slot stands first, k is 0, and the blank after it is dropped instead. When the slot was
    // last, k equals the new size and k - 1 is still a valid index.
    if (k > 0 && k <= t.size() && t[k - 1] == ' ') t.erase(k - 1, 1);
    else if (k < t.size() && t[k] == ' ') t.erase(k, 1);
    return t;
}

TEST(ProcOptions, EveryOptionSetsItsFlagsAndSlots) {
    for (const OptionCase &c : kCases) {
        // A new parse for each row keeps a flag set by one fragment from showing up in the next.
        // The closing semicolon is added here, so rows hold none.
        auto p = parse_program(std::string("vantrel data=d ") + c.options + ";");
        SCOPED_TRACE(c.options);
        EXPECT_EQ(p->all_messages(), "");
        EXPECT_EQ(p->res.status, 0);
        // The lines below dereference the node. A failed ASSERT leaves the test function, so the
        // remaining rows are not run either.
        ASSERT_NE(p->proc(), nullptr);
        // Node names fill eight characters padded with blanks, hence the explicit length and the
        // blank after the seven letters. VARDEF= values in the table are padded in the same way.
        EXPECT_EQ(std::string(p->proc()->name, 8), "VANTREL ");
        EXPECT_EQ(without_data(node_text(*p, p->proc())), c.expect);
    }
}

struct RejectCase {
    const char *options;
    // A number of the right kind but outside its limits expects kMsgRange. A fraction where a
    // whole number is needed, or an unknown word such as method=newton, expects kMsgSyntax.
    int message;
    // Columns count from 1. The prefix "vantrel data=d " has 15 characters, so the option starts
    // in column 16 and the value of "qpoints=0" stands in 16 + 8 = 24. For "absfconv=1[0]" the
    // value at fault is the count in brackets, in column 27, not the 1 in column 25.
    int column;        // of the offending value
};

// Values outside their range, or of the wrong kind, give one message at the value.
const RejectCase kRejects[] = {
    {"qpoints=0", kMsgRange, 24},   {"nthreads=-2", kMsgRange, 25}, {"ebssfrac=1.5", kMsgRange, 25},
    {"alpha=-0.1", kMsgRange, 22},  {"lognote=4", kMsgRange, 24},  {"version=4", kMsgRange, 24},
    {"hescal=4", kMsgRange, 23},    {"linesearch=9", kMsgRange, 27}, {"g4=0", kMsgRange, 19},
    {"cov=7", kMsgRange, 20},       {"restart=0", kMsgRange, 24},  {"absfconv=1[0]", kMsgRange, 27},
    {"miniter=2.5", kMsgSyntax, 24}, {"seed=1.5", kMsgSyntax, 21},  {"method=newton", kMsgSyntax, 23},
    {"tech=bogus", kMsgSyntax, 21},
};

TEST(ProcOptions, OutOfRangeAndWrongKindAreRejected) {
    for (const RejectCase &c : kRejects) {
        // LIST follows each bad option as a probe: its flag can be set only if parsing picks up
        // again after the error.
        auto p = parse_program(std::string("vantrel data=d ") + c.options + " list;");
        SCOPED_TRACE(c.options);
        // Exactly one message is wanted, so recovery must not bring on further errors. ASSERT is
        // needed because msgs[0] is read next.
        ASSERT_EQ(p->msgs.size(), 1u) << p->all_messages();
        EXPECT_EQ(p->msgs[0].number, c.message) << p->msgs[0].text;
        EXPECT_EQ(p->msgs[0].line, 1);
        // A row could give 0 to leave the column unchecked; the rows above all give a real one.
        if (c.column > 0) {
            EXPECT_EQ(p->msgs[0].column, c.column) << p->msgs[0].text;
        }
        // The status stays at 3000 even though the rest of the statement is read without trouble.
        EXPECT_EQ(p->res.status, 3000);
        // The option after the bad value is still read.
        EXPECT_TRUE(vt_stmt_flag(p->proc(), 51));
    }
}

TEST(ProcOptions, RangeMessageNamesOptionValueAndLimits) {
    // The message must use the spelling the user typed, in upper case: QP= and not QPOINTS=. An
    // option with a lower limit alone says "at least", one with two limits says "between".
    auto p = parse_program("vantrel data=d qp=0;");
    ASSERT_EQ(p->msgs.size(), 1u);
    EXPECT_EQ(p->msgs[0].text, "The value 0 of QP= is out of range: it must be at least 1.");
    // A rejected value is not stored: slot 6 stays absent instead of holding the 0.
    EXPECT_FALSE(p->proc()->options[6].present);
    // The option sits on the second line to show that the column restarts there: two blanks and
    // the nine characters of "ebssfrac=" put the value in column 12.
    auto q = parse_program("vantrel data=d\n  ebssfrac=2;");
    ASSERT_EQ(q->msgs.size(), 1u);
    EXPECT_EQ(q->msgs[0].text, "The value 2 of EBSSFRAC= is out of range: it must be between 0 and 1.");
    EXPECT_EQ(q->msgs[0].line, 2);
    EXPECT_EQ(q->msgs[0].column, 12);
    // The flag of EBSSFRAC is set when the keyword is read, whatever its value.
    EXPECT_TRUE(vt_stmt_flag(q->proc(), 104));
}

TEST(ProcOptions, StepTextMayStartWithProc) {
    // The MODEL statement on the next line shows that a leading PROC does not disturb the
    // statements that follow.
    auto p = parse_program("PROC VANTREL data=d qp=3;\nmodel y ~ normal(m, v);");
    EXPECT_EQ(p->all_messages(), "");
    EXPECT_EQ(std::string(p->proc()->name, 8), "VANTREL ");
    // This text is compared without going through without_data, so the DATA= slot is part of it.
    EXPECT_EQ(node_text(*p, p->proc()), "s1=ds:d/1 s6=3");
}

TEST(ProcOptions, DataSetNamesAndOptions) {
    // The parentheses of WHERE= are nested in those of the data set options, so the list must not
    // end at the first closing one. Only the absence of messages is checked for the options and
    // for OUTR=.
    auto p = parse_program("vantrel data=mylib.mydata(keep=a b where=(x>1)) outq='out dir/q.csv' outr=\"r\";");
    EXPECT_EQ(p->all_messages(), "");
    // The slot holds an untyped pointer, so the cast has to match what the option stores: slots 1
    // and 89 hold data set names.
    auto *in = static_cast<const DataSetName *>(p->proc()->options[1].object);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->form, 2);
    // Mode is 1 for the data set read and 2 for the one written, the same digits node_text puts
    // after the slash in the table above.
    EXPECT_EQ(in->mode, 1);
    // Both parts of the name are read by their stored lengths, not up to a terminator.
    EXPECT_EQ(std::string(in->library, size_t(in->library_len)), "mylib");
    EXPECT_EQ(std::string(in->member, size_t(in->member_len)), "mydata");
    auto *q = static_cast<const DataSetName *>(p->proc()->options[89].object);
    // A quoted name has form 3, against 2 for library.member. Its text is not split: the blank,
    // the slash and the dot all stay in the member.
    EXPECT_EQ(q->form, 3);
    EXPECT_EQ(q->mode, 2);
    EXPECT_EQ(std::string(q->member, size_t(q->member_len)), "out dir/q.csv");
}

}  // namespace
