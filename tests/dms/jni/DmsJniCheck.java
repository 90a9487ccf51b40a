package com.corvanta.dmsdemo;

// Loads the shipped library as the application does and drives the server
// through its two native methods. Arguments: the library, the test's helper
// library, the configuration and description directories.
public class DmsJniCheck {
    static native int setPaths(String configDir, String descDir);

    static void expect(boolean ok, String what) {
        if (!ok) {
            System.out.println("FAIL: " + what);
            System.exit(1);
        }
        System.out.println("ok: " + what);
    }

    public static void main(String[] args) {
        System.load(args[0]);
        System.load(args[1]);
        DmsManager manager = new DmsManager();
        expect(manager.dms_stop(), "a stop without a start is no failure");
        expect(setPaths(args[2], args[3]) == 0, "the directories are taken");
        expect(manager.dms_start(), "the server starts");
        expect(manager.dms_start(), "a second start changes nothing");
        expect(manager.dms_stop(), "the server stops");
        expect(manager.dms_start(), "it starts again");
        expect(manager.dms_stop(), "and stops again");
    }
}
