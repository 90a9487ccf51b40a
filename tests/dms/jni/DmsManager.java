package com.corvanta.dmsdemo;

// The Android application's class, as far as the server's native methods go.
public class DmsManager {
    public native boolean dms_start();
    public native boolean dms_stop();
}
