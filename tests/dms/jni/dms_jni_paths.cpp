// The test's own native method: points the shipped library's later starts at
// the test's directories, as a Linux host does.
#include <jni.h>

#include "dlna/dms/dms_entry.h"

extern "C" __attribute__((visibility("default"))) jint Java_com_corvanta_dmsdemo_DmsJniCheck_setPaths(
    JNIEnv* env, jclass, jstring config_dir, jstring desc_dir) {
    const char* config = env->GetStringUTFChars(config_dir, nullptr);
    const char* desc = env->GetStringUTFChars(desc_dir, nullptr);
    jint result = x_dlna_dms_set_paths(config, desc, nullptr, 0);
    env->ReleaseStringUTFChars(config_dir, config);
    env->ReleaseStringUTFChars(desc_dir, desc);
    return result;
}
