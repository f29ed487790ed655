/* g++ traces floating-point comparisons too; libFuzzer has no hooks for
 * them, so these no-ops let a module built with -fsanitize-coverage=trace-cmp
 * load against the fuzzer's runtime. */
#include <stdint.h>

__attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpf(float a, float b) {
    (void)a;
    (void)b;
}

__attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpd(double a, double b) {
    (void)a;
    (void)b;
}
