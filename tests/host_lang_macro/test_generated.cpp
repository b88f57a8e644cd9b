// The generated statement texts compile and run: every built-in distribution's lines as
// the model set-up writes them, and a compartment-model macro sample expanded first.
#include <gtest/gtest.h>

#include <cmath>

#include "host/lang/missing_values.h"
#include "host/lang/macro.h"
#include "tests/support/lang_fixture.h"

namespace {

// One distribution's check: the test wraps lines in the guard, compiles them, and compares _ll
// with want.
struct DistCase {
    const char *name;
    const char *lines;      // the generated lines, arguments already substituted
    // These go to y, a1, a2 and a3. An argument the lines do not use is still given 0, not
    // missing, because the guard tests a2 in every case.
    double r, a1, a2, a3;   // response and arguments
    // It repeats the rounded constants of the text, such as 1.83788 or 3.14159: a full-precision
    // log(2*pi) would shift the normal case by about 1.5e-6, far beyond the 1e-12 tolerance.
    double want;            // closed form
};

double lg(double x) { return std::lgamma(x); }

// Ends inside an open do block, so whatever is appended needs a closing "end;". a3 is not tested
// here.
const char *kGuard2 = "if y = . then _ll = .; else if a1 = . then _ll = .; else if a2 = . then _ll = .; else do;\n";

std::vector<DistCase> cases() {
    const double pi = 3.141592653589793;
    std::vector<DistCase> v;
    // The residual is 1.3 - 0.4 = 0.9, hence 0.81 over the variance 2.
    v.push_back({"normal",
                 "_resid = y - a1; _var = a2;\n"
                 "if (abs(_resid) > 1.34078e+154) or (_var < 1.11022e-12) then _ll = -1e+20;\n"
                 "else _ll = -0.5*(1.83788 + _resid**2 / _var + log(_var));\n",
                 1.3, 0.4, 2.0, 0, -0.5 * (1.83788 + 0.81 / 2.0 + std::log(2.0))});
    // With a3 = 5, _df2 is 0.5*(1 + 5) = 3 and _var*_df is 10, which gives the lg(3.0), lg(2.5)
    // and 0.81 / 10.0 terms.
    v.push_back({"t",
                 "_resid = y - a1; _var = a2;\n_df = a3; _df2 = 0.5*(1 + _df);\n"
                 "if (abs(_resid)>1.34078e+154) or (_var<1.11022e-12) or (_df<=0) then _ll = -1e+20;\n"
                 "else do;\n_lc = lgamma(_df2) - lgamma(0.5*_df) - log(3.14159 * _df)/2;\n"
                 "_ll = _lc-_df2*log(1+_resid**2/(_var*_df)) - log(_var)/2;\nend;\n",
                 1.3, 0.4, 2.0, 5.0,
                 lg(3.0) - lg(2.5) - std::log(3.14159 * 5) / 2 - 3.0 * std::log(1 + 0.81 / 10.0) - std::log(2.0) / 2});
    // A response of 0 skips the log(_p) term, leaving (1-0)*log(1-0.3) = log(0.7).
    v.push_back({"binary",
                 "_r = y; _p = a1; if (_r<0) or (_r>1) then _ll = -1e+20;\n"
                 "else if ((_r>0) and (_p<=1.11022e-16)) then _ll = -1e+20;\n"
                 "else if ((_r<1) and (_p>=1)) then _ll = -1e+20;\n"
                 "else do; _ll = 0; if (_r > 0) then _ll = _ll + _r*log(_p);\n"
                 "if (_r < 1) then _ll = _ll + (1-_r)*log(1-_p); end;\n",
                 0, 0.3, 0, 0, std::log(0.7)});
    // a1 is the number of trials: 10 - 3 leaves _m = 7, so the lgamma arguments are 11, 4 and 8.
    v.push_back({"binomial",
                 "_r = y; _m = a1-_r; _p= a2;\nif (_r<0) or (_m<0) then _ll = -1e+20;\n"
                 "else if ((_r>0) and (_p<=1.11022e-16)) then _ll = -1e+20;\n"
                 "else if ((_m>0) and (_p>=1)) then _ll = -1e+20;\nelse do;\n"
                 "_lc = lgamma(1+_r+_m) - lgamma(1+_r) - lgamma(1+_m);\n"
                 "_ll = _lc; if (_r > 0) then _ll = _ll + _r*log(_p);\n"
                 "if (_m > 0) then _ll = _ll + _m*log(1-_p); end;\n",
                 3, 10, 0.25, 0, lg(11) - lg(4) - lg(8) + 3 * std::log(0.25) + 7 * std::log(0.75)});
    v.push_back({"poisson",
                 "_lambda = a1;\nif (_lambda < 1.11022e-16) or (_lambda > 1.34078e+154) then _ll = -1e+20;\n"
                 "else _ll = -_lambda - lgamma(1 + y) + y * log(_lambda);\n",
                 4, 2.5, 0, 0, -2.5 - lg(5) + 4 * std::log(2.5)});
    // The lines never read y; its 0 only has to get past the guard.
    v.push_back({"general", "_ll = a1;\n", 0, -3.25, 0, 0, -3.25});
    v.push_back({"negbin",
                 "_x = y; _n = a1; _p = a2;\nif (_x<0) or (_n<0) or (_p<=1.11022e-16) or (_p>=1) then _ll = -1e+20;\n"
                 "else do; _lc = lgamma(_n+_x) - lgamma(_n) - lgamma(1+_x);\n"
                 "_ll = _lc + _n*log(_p) + _x*log(1-_p); end;\n",
                 2, 3.5, 0.4, 0, lg(5.5) - lg(3.5) - lg(3) + 3.5 * std::log(0.4) + 2 * std::log(0.6)});
    // a1 is the shape and a2 the scale: -1+2.2 gives the factor 1.2 on log(1.5), and the last term
    // divides by 0.8.
    v.push_back({"gamma",
                 "_x = y; _a = a1; _b = a2;\nif (_x<=1.11022e-16) or (_a<=1.11022e-16) or (_b<=1.11022e-16) then _ll = -1e+20;\n"
                 "else do; _lc = -_a*log(_b) - lgamma(_a);\n_ll = _lc + (-1+_a)*log(_x) - _x/_b; end;\n",
                 1.5, 2.2, 0.8, 0, -2.2 * std::log(0.8) - lg(2.2) + 1.2 * std::log(1.5) - 1.5 / 0.8});
    (void)pi;
    return v;
}

// Each case gets a fresh fixture and is checked three ways: the value against the closed form, the
// derivative in a1 against a numeric one, and the result for a missing response.
TEST(LangGenerated, BuiltInDistributionsCompileAndRun) {
    for (const DistCase &c : cases()) {
        LangFixture fx;
        // The final "end;" closes the do block that the guard leaves open.
        std::string text = std::string(kGuard2) + c.lines + "end;";
        ASSERT_TRUE(fx.parse(text)) << c.name << ": " << fx.error;
        // Only the t lines mention a3, yet it is set below for every case, so the symbol is asked
        // for before compiling.
        fx.sym("a3");
        // Derivatives have to be requested before the compile. The returned ids index
        // prog.results.
        std::vector<int32_t> res = fx.request_all("_ll", {"a1", "a2"}, 2);
        ASSERT_TRUE(fx.compile()) << c.name << ": " << fx.error;
        fx.set("y", c.r);
        fx.set("a1", c.a1);
        fx.set("a2", c.a2);
        fx.set("a3", c.a3);
        int failure = 0;
        EXPECT_EQ(fx.run(1, &failure), 0);
        EXPECT_EQ(failure, 0);
        EXPECT_NEAR(fx.get("_ll"), c.want, 1e-12 * (1 + std::fabs(c.want))) << c.name;
        // First derivative in a1 by a central difference of the value code.
        const LangResult *d1 = nullptr;
        int32_t d1_id = -1;
        // Picks the first-order result whose variable index is 0, which is a1 because it comes
        // first in the requested list.
        for (int32_t r : res)
            if (fx.prog.results[size_t(r)].order == 1 && fx.prog.results[size_t(r)].vars[0] == 0) {
                d1 = &fx.prog.results[size_t(r)];
                d1_id = r;
            }
        // Stops here if nothing matched, since d1_id would still be -1 in the lookup below.
        ASSERT_NE(d1, nullptr) << c.name;
        // Copied out now, before the shifted runs below change the frame's inputs.
        double got = *host_lang_result_addr(&fx.inst, d1_id);
        // The step grows with the argument: a1 = -3.25 gives 4.25e-6, while an a1 near zero still
        // gets about 1e-6.
        double h = 1e-6 * (1 + std::fabs(c.a1));
        fx.set("a1", c.a1 + h);
        fx.run(0);
        double up = fx.get("_ll");
        fx.set("a1", c.a1 - h);
        fx.run(0);
        double dn = fx.get("_ll");
        // Looser than the value check, because a difference quotient carries both truncation and
        // rounding error.
        EXPECT_NEAR(got, (up - dn) / (2 * h), 1e-6 * (1 + std::fabs(got))) << c.name;
        // A missing response gives a missing _ll.
        fx.set("y", lang_missing());
        // The last difference run left a1 at c.a1 - h; restoring it leaves y as the only changed
        // input.
        fx.set("a1", c.a1);
        fx.run(1);
        EXPECT_TRUE(lang_is_missing(fx.get("_ll"))) << c.name;
    }
}

// A compartment-model style text: a macro with retained numbered ranges, unrolled loops,
// a character SELECT and a superposition of bolus doses.
const char *kCompartment = R"(
_cmpt_file_log = 0;
_1cmpt_ivb_err = 0;
if dose < 0 then do;
_1cmpt_ivb_err = 1;
end;
_1cmpt_scale1 = v;
%macro _CMPT_1Comp_IVB_MD(_dose_mvr=, _maxcnt_mvr=, _maxdata_mvr=, _dtime_mvr=, _ii_mvr= );
PCONC = . ;
retain &_maxcnt_mvr .;
retain &_dtime_mvr._ .;
retain &_dtime_mvr.1 - &_dtime_mvr&_maxdata_mvr. .;
retain &_dose_mvr.1 - &_dose_mvr&_maxdata_mvr. .;
_1cmpt_ivb_merr = 0;
if &_dtime_mvr._ ne . and &_dtime_mvr._ < 0 then _1cmpt_ivb_merr = 1;
%do i = 1 %to &_maxdata_mvr;
if &_dtime_mvr&i ne . and &_dtime_mvr&i < 0 then _1cmpt_ivb_merr = 1;
%end;
select (evt);
when ('DOSE') do;
if &_maxcnt_mvr = . then &_maxcnt_mvr = 0;
&_maxcnt_mvr = &_maxcnt_mvr + 1;
select(&_maxcnt_mvr);
%do i = 1 %to &_maxdata_mvr;
when (&i) do; &_dtime_mvr&i = time; &_dose_mvr&i = dose; end;
%end;
otherwise;
end;
PCONC = 0;
end;
when ('OBS') do;
select(&_maxcnt_mvr);
%do i = 1 %to &_maxdata_mvr;
when (&i) do;
 PCONC = 0.0;
%do j = 1 %to &i;
 PCONC = PCONC + &_dose_mvr&j*exp(-ke*(time - &_dtime_mvr&j));
%end;
end;
%end;
otherwise;
end;
end;
otherwise;
end;
if _1cmpt_ivb_merr ne 0 then do;
PCONC = . ;
end;
%mend;
if _1cmpt_ivb_err eq 0 then do;
%_CMPT_1Comp_IVB_MD(_dose_mvr=_CMPT_DOSE, _maxcnt_mvr=_CMPT_DOSE_CNT_, _maxdata_mvr= 3, _dtime_mvr=_CMPT_DTIME, _ii_mvr=_CMPT_II);
PCONC = PCONC/_1cmpt_scale1;
end;
else do; PCONC = . ;
end;
if _1cmpt_ivb_err ne 0 then do;
File log;
put('ERROR: Values for the dose must not be negative. The procedure will exit.');
if (_cmpt_file_log eq 0) then File print;
ABORT;
end;
)";

// Runs the expanded macro over a small dosing history in which doses stored by earlier rows feed
// the concentration of later ones, then drives the error block with a negative dose.
TEST(LangGenerated, CompartmentMacroSample) {
    std::string expanded;
    std::vector<MacroError> errs;
    ASSERT_EQ(host_lang_macro_expand(kCompartment, &expanded, &errs), 0) << (errs.empty() ? "" : errs[0].text);
    LangFixture fx;
    // The length statement comes first so that evt is a character variable of length 8 before the
    // SELECT compares it with 'DOSE' and 'OBS'.
    ASSERT_TRUE(fx.parse("length evt $ 8;\n" + expanded)) << fx.error << "\n" << expanded;
    fx.request_all("PCONC", {"ke", "v"}, 2);
    ASSERT_TRUE(fx.compile()) << fx.error;
    // The retained dose times, amounts and count have to survive from one row to the next.
    EXPECT_TRUE(fx.prog.keeps_state);
    int put_lines = 0;
    // Counts calls and ignores the text; the counter is reached through put_arg because the lambda
    // captures nothing.
    fx.inst.put_sink = [](int, const char *, size_t, void *arg) { ++*static_cast<int *>(arg); };
    fx.inst.put_arg = &put_lines;
    fx.set("ke", 0.3);
    fx.set("v", 2.0);
    struct Row { const char *evt; double time, dose; };
    const Row rows[] = {{"DOSE", 0, 100}, {"OBS", 1, 0}, {"DOSE", 2, 50}, {"OBS", 3, 0}, {"OBS", 5, 0}};
    // Called once, ahead of the first row and not inside the loop, since the rows build on each
    // other's retained doses.
    host_lang_begin_pass(&fx.inst);
    for (const Row &r : rows) {
        int32_t len;
        char *e = host_lang_char_addr(&fx.inst, fx.sym("evt"), &len);
        std::string ev(r.evt);
        // Blank padding to the full length overwrites what the previous row left, so 'OBS' after
        // 'DOSE' keeps no trailing E.
        ev.resize(size_t(len), ' ');
        std::copy(ev.begin(), ev.end(), e);
        fx.set("time", r.time);
        fx.set("dose", r.dose);
        int failure = 0;
        ASSERT_EQ(fx.run(1, &failure), 0);
        ASSERT_EQ(failure, 0);
        // DOSE rows just store the dose and set PCONC to 0, so there is no curve to compare.
        if (std::string(r.evt) == "OBS") {
            // Each dose decays from its own time and the sum is divided by v = 2. At time 5 that
            // is 100*exp(-1.5)/2 + 50*exp(-0.9)/2; at time 1 only the first dose has been given.
            double want = 100 * std::exp(-0.3 * r.time) / 2.0;
            if (r.time > 2) want += 50 * std::exp(-0.3 * (r.time - 2)) / 2.0;
            EXPECT_NEAR(fx.get("PCONC"), want, 1e-12) << r.time;
        }
    }
    // A negative dose reaches the ABORT of the error block.
    fx.set("dose", -1);
    // dose < 0 sets _1cmpt_ivb_err, so the macro block is skipped and the last block runs its PUT
    // and then ABORT, which shows as a severity of at least 3.
    EXPECT_GE(fx.run(0), 3);
    // The count covers the whole test, so it also shows that the five good rows printed nothing.
    EXPECT_EQ(put_lines, 1);
}

}  // namespace
