package com.xelo.nimba.zozerizov;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;

/**
 * A record of every call for the tests: when the setting PXV_CALL_LOG names a file, one line
 * per call is appended to it, "nanos address-list method detail code" in the protocol's words
 * (so blanks inside a field are encoded), with "overlap" as the method when a call began on an
 * object while another call on it was still running. Nothing is recorded without the setting.
 */
final class CallLog {
    private CallLog() {}

    static boolean enabled() {
        String path = System.getenv(PxvSettings.CALL_LOG_SETTING);
        return path != null && !path.isEmpty();
    }

    static void record(String addressList, String method, String detail, int code) {
        String path = System.getenv(PxvSettings.CALL_LOG_SETTING);
        if (path == null || path.isEmpty()) return;
        String line = SpWords.join(Long.toString(System.nanoTime()), nonEmpty(addressList), method,
                nonEmpty(detail), Integer.toString(code)) + "\n";
        synchronized (CallLog.class) {
            try (FileChannel out = FileChannel.open(Paths.get(path), StandardOpenOption.CREATE,
                    StandardOpenOption.APPEND, StandardOpenOption.WRITE)) {
                out.write(ByteBuffer.wrap(line.getBytes(StandardCharsets.UTF_8)));
            } catch (IOException e) {
                System.err.println("pxvlibrary: the call log cannot be written: " + e);
            }
        }
    }

    private static String nonEmpty(String text) {
        return text == null ? "(null)" : text.isEmpty() ? "(empty)" : text;
    }
}
