package com.xelo.nimba.zozerizov;

import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The settings and fixed paths of the class. Every fixed path is put under the directory that
 * NIMBA_ROOT names (when it is set and not empty), as every fixed path of the system is.
 * Settings come from the environment and are read when used, so a test may change them.
 */
final class PxvSettings {
    /** The credential store: one entry per service processor, named by its dotted address. */
    static final String STORE_DIRECTORY = "/etc/opt/nimba/system_config";
    /** The directory of the trace files that set_logfile and set_trace name. */
    static final String LOG_DIRECTORY = "/var/opt/nimba/pxv/log";
    /** The fault file of the tests (see FaultFile). */
    static final String FAULT_FILE = "/var/opt/nimba/pxv/faults";

    static final String PORT_SETTING = "SIMSP_PORT";
    static final int DEFAULT_PORT = 7481;
    static final String TIMEOUT_SETTING = "PXV_SOCKET_TIMEOUT_MS";
    static final int DEFAULT_TIMEOUT_MS = 5000;
    static final String TIME_SCALE_SETTING = "RMF_TIME_SCALE";
    static final String CALL_LOG_SETTING = "PXV_CALL_LOG";

    private PxvSettings() {}

    /** The rooted form of an absolute system path. */
    static Path rooted(String systemPath) {
        String root = System.getenv("NIMBA_ROOT");
        if (root == null || root.isEmpty() || !systemPath.startsWith("/")) {
            return Paths.get(systemPath);
        }
        return Paths.get(root + systemPath);
    }

    /** The service processors' port, or -1 when the setting is not a port number. */
    static int port() {
        String text = System.getenv(PORT_SETTING);
        if (text == null || text.isEmpty()) return DEFAULT_PORT;
        try {
            int port = Integer.parseInt(text);
            return port >= 1 && port <= 65535 ? port : -1;
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    /** The bound of every socket call, in milliseconds (a positive number, else the default). */
    static int timeoutMs() {
        String text = System.getenv(TIMEOUT_SETTING);
        if (text == null || text.isEmpty()) return DEFAULT_TIMEOUT_MS;
        try {
            int ms = Integer.parseInt(text);
            return ms > 0 ? ms : DEFAULT_TIMEOUT_MS;
        } catch (NumberFormatException e) {
            return DEFAULT_TIMEOUT_MS;
        }
    }

    /**
     * A wait of nominal milliseconds under the test time scale RMF_TIME_SCALE (a positive
     * number: how many times faster time runs; unset or anything else means 1).
     */
    static long scaledMs(long nominalMs) {
        String text = System.getenv(TIME_SCALE_SETTING);
        double scale = 1.0;
        if (text != null && !text.isEmpty()) {
            try {
                double v = Double.parseDouble(text);
                if (v > 0 && !Double.isInfinite(v)) scale = v;
            } catch (NumberFormatException e) {
                scale = 1.0;
            }
        }
        return Math.max(1L, Math.round(nominalMs / scale));
    }
}
