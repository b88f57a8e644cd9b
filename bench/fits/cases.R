# The data and lme4 formula of a non-binary benchmark case of make_binary.py, shared by the
# scripts that fit them: grouping columns as factors (classes named within their school),
# and the model the qal program of that case states.
case_model <- function(d, case) {
  if (case == "slope_normal") {
    d$subject <- factor(d$subject)
    return(list(data = d, formula = y ~ x + (1 + x | subject)))
  }
  d$school <- factor(d$school)
  d$class <- factor(paste(d$school, d$class))
  f <- if (case == "nested_normal") score ~ hours + (1 | school) + (1 | class) else y ~ x + (1 | school) + (1 | class)
  list(data = d, formula = f)
}

