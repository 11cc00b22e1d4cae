// Lock annotations that clang's -Wthread-safety checks: a member that names
// its mutex with FFV_GUARDED_BY can be touched only while that mutex is held,
// and a function that names one with FFV_REQUIRES only by a caller that holds
// it. g++ ignores them; scripts/test runs the clang check over every file
// that locks.
#pragma once

#if defined(__clang__)
#define FFV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FFV_THREAD_ANNOTATION(x)
#endif

#define FFV_CAPABILITY(x) FFV_THREAD_ANNOTATION(capability(x))
#define FFV_SCOPED_CAPABILITY FFV_THREAD_ANNOTATION(scoped_lockable)
#define FFV_GUARDED_BY(x) FFV_THREAD_ANNOTATION(guarded_by(x))
#define FFV_PT_GUARDED_BY(x) FFV_THREAD_ANNOTATION(pt_guarded_by(x))
#define FFV_ACQUIRED_BEFORE(...) FFV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define FFV_ACQUIRED_AFTER(...) FFV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define FFV_REQUIRES(...) FFV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FFV_REQUIRES_SHARED(...) FFV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define FFV_ACQUIRE(...) FFV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FFV_ACQUIRE_SHARED(...) FFV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define FFV_RELEASE(...) FFV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FFV_RELEASE_SHARED(...) FFV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define FFV_RELEASE_GENERIC(...) FFV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define FFV_TRY_ACQUIRE(...) FFV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FFV_EXCLUDES(...) FFV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FFV_ASSERT_CAPABILITY(x) FFV_THREAD_ANNOTATION(assert_capability(x))
#define FFV_RETURN_CAPABILITY(x) FFV_THREAD_ANNOTATION(lock_returned(x))
#define FFV_NO_THREAD_SAFETY_ANALYSIS FFV_THREAD_ANNOTATION(no_thread_safety_analysis)
