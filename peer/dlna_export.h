// Linkage of the porting layer and the host entry points: C names with default
// visibility, so that a platform can put its own versions in their place and a
// host can call them from C or through JNI. Everything else stays hidden.
#pragma once

#ifdef __cplusplus
#define DLNA_EXTERN_C extern "C"
#else
#define DLNA_EXTERN_C
#endif

#define DLNA_EXPORT DLNA_EXTERN_C __attribute__((visibility("default")))
