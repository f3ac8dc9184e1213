// What the project's libtest hooks (test_hooks.cpp) let a test program see.
#ifndef TEST_HOOKS_H
#define TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

// How often clean_up has begun in this process.
int hook_clean_up_calls(void);

#ifdef __cplusplus
}
#endif

#endif
