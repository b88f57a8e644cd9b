// What the machine allows one request of a step: the quadrature grid's arrays and the
// starting grid's table are refused beyond half its physical memory rather than grown
// until it runs out.
#include <unistd.h>

#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

double vt_half_machine_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return kNumBig;
    return 0.5 * double(pages) * double(page);
}
