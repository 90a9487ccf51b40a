// The native methods of the Android application's com.corvanta.dmsdemo.DmsManager.
#include <jni.h>

#include "dlna/dms/dms_entry.h"

extern "C" {

DLNA_EXPORT jint JNI_OnLoad(JavaVM* /*vm*/, void* /*reserved*/) { return JNI_VERSION_1_2; }

DLNA_EXPORT void JNI_OnUnload(JavaVM* /*vm*/, void* /*reserved*/) {}

DLNA_EXPORT jboolean Java_com_corvanta_dmsdemo_DmsManager_dms_1start(JNIEnv* /*env*/, jobject /*self*/) {
    return c_dlna_dms_start() >= 0 ? JNI_TRUE : JNI_FALSE;
}

DLNA_EXPORT jboolean Java_com_corvanta_dmsdemo_DmsManager_dms_1stop(JNIEnv* /*env*/, jobject /*self*/) {
    return c_dlna_dms_stop() >= 0 ? JNI_TRUE : JNI_FALSE;
}
}
