package com.xelo.nimba.zozerizov;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The service-processor class that the power plug-in libbrannoc_power drives: one object per
 * hardware control point, made by the static main for the control point's address list, with
 * one method per command, each answering a return code (0 success, else a PxvCodes value). A
 * method that answers text writes it, NUL-terminated, at the start of the reply array.
 *
 * It speaks the simulated service processors' line protocol to address:SIMSP_PORT. A command
 * session is opened by connect and closed by disconnect; the event subscription is opened at
 * the first registration and kept across disconnect(0), and disconnect(1) closes everything
 * without waiting for the event thread. Events are delivered from that thread only, never
 * from inside main or disconnect (the plug-in holds its lock around those, and the event
 * native takes it). Every event carries exactly the address list main was given.
 *
 * The plug-in runs one call at a time per object; the event thread shares only the
 * subscription, which guards itself.
 */
public final class Brannoc {
    static final int EVENT_CONNECTION_LOST = 1;
    static final int EVENT_RECONNECTED = 2;
    static final int EVENT_POWER_CHANGED = 3;

    static final String VERSION = "pxvlibrary 1.0 SIMSP/1";
    static final String REGISTER_NODE_POWER_CHANGED = "registerNodePowerChanged";
    static final String UNREGISTER = "unregister";

    static {
        System.loadLibrary("brannoc_power");
    }

    /** Decrypts a credential store entry's password (the plug-in's native; "" on failure). */
    public native String pw_decrypt(String text, byte[] data);

    /** Hands an event to the plug-in: hcp is the address list, type 1, 2 or 3. */
    public native int event_occurred(String hcp, String id, String info, int type);

    private final String addressList;
    private final List<String> addresses;
    private final PxvTrace trace;
    private final AtomicInteger running = new AtomicInteger();
    private SpSession session;
    private EventStream events;
    // Why the last connect failed (0: it did not): what the commands of the request answer
    // without a session, so that a refused login shows on every node, not only the first.
    private int connectFailure;

    private Brannoc(String addressList, boolean verbose) {
        this.addressList = addressList;
        List<String> items = new ArrayList<>();
        for (String item : addressList.split(",")) {
            String trimmed = item.trim();
            if (!trimmed.isEmpty()) items.add(trimmed);
        }
        this.addresses = Collections.unmodifiableList(items);
        this.trace = new PxvTrace(verbose);
    }

    /**
     * The object for a control point: arguments[0] is its address list (dotted addresses
     * separated by commas), arguments[1], when present, the verbose file the plug-in's standard
     * error goes to (the trace is then on, into it).
     */
    public static Object main(String[] arguments) {
        if (arguments == null || arguments.length < 1 || arguments[0] == null) return null;
        String list = arguments[0];
        Brannoc probe = new Brannoc(list, false);
        Integer fault = FaultFile.apply(list, probe.addresses, "main", null);
        CallLog.record(list, "main", arguments.length > 1 ? "verbose" : "", fault != null ? fault : 0);
        if (fault != null) return null;
        return new Brannoc(list, arguments.length > 1 && arguments[1] != null);
    }

    private interface Body {
        int run() throws PxvFailure;
    }

    private int call(String method, String action, String detail, Body body) {
        if (running.getAndIncrement() > 0) CallLog.record(addressList, "overlap", method, 0);
        int code;
        try {
            Integer fault = FaultFile.apply(addressList, addresses, method, action);
            if (fault != null) {
                code = fault;
            } else {
                try {
                    code = body.run();
                } catch (PxvFailure e) {
                    code = e.code;
                }
            }
        } catch (RuntimeException e) {
            CallLog.record(addressList, method, detail, PxvCodes.EXCEPTION);
            trace.line(addressList + " " + method + " " + detail + " threw " + e);
            throw e;
        } finally {
            running.decrementAndGet();
        }
        CallLog.record(addressList, method, detail, code);
        trace.line(addressList + " " + method + " " + detail + " = " + code);
        return code;
    }

    private static int reply(byte[] reply, String text) {
        if (reply == null) return PxvCodes.INVALID_ARGUMENT;
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        if (bytes.length + 1 > reply.length) return PxvCodes.BUFFER_OVERFLOW;
        System.arraycopy(bytes, 0, reply, 0, bytes.length);
        reply[bytes.length] = 0;
        return PxvCodes.OK;
    }

    private SpSession requireSession() throws PxvFailure {
        if (session == null || session.isClosed()) {
            int code = connectFailure != 0 ? connectFailure : PxvCodes.NO_CONNECTION;
            throw new PxvFailure(code, "not connected");
        }
        return session;
    }

    private static void requireTarget(String target) throws PxvFailure {
        if (target == null || target.isEmpty()) throw new PxvFailure(PxvCodes.INVALID_COMMAND_DATA, "no node");
    }

    private String decrypt(String entryName, byte[] data) {
        return pw_decrypt(entryName, data);
    }

    private void deliver(String id, String info, int type) {
        event_occurred(addressList, id, info, type);
    }

    /** Opens the command session; reply[0] is the position (from 1) of the address used. */
    public int connect(byte[] reply) {
        return call("connect", null, "", () -> {
            if (reply == null || reply.length < 1) return PxvCodes.INVALID_ARGUMENT;
            if (session != null && !session.isClosed()) return PxvCodes.CONNECTION_ALREADY_ESTABLISHED;
            SpConnector.Opened opened;
            try {
                opened = SpConnector.open(addresses, this::decrypt);
            } catch (PxvFailure e) {
                connectFailure = e.code;
                throw e;
            }
            connectFailure = 0;
            session = opened.session;
            reply[0] = (byte) Math.min(opened.position, 127);
            return PxvCodes.OK;
        });
    }

    /** 0: closes the command session; 1: closes everything, the event subscription too. */
    public int disconnect(int how) {
        return call("disconnect", null, Integer.toString(how), () -> {
            connectFailure = 0;
            if (session != null) {
                session.bye();
                session = null;
            }
            if (how == 1 && events != null) {
                events.close();
                events = null;
            }
            return PxvCodes.OK;
        });
    }

    public int set_logfile(String name) {
        return call("set_logfile", null, name, () -> trace.setLogfile(name));
    }

    public int set_trace(int level, String name) {
        return call("set_trace", null, level + " " + name, () -> trace.setTrace(level, name));
    }

    private int power(String method, String verb, String target) {
        return call(method, null, target, () -> {
            requireTarget(target);
            requireSession().request(SpSession.COMMAND_ERRORS, verb, target);
            return PxvCodes.OK;
        });
    }

    public int power_on(String target) {
        return power("power_on", "ON", target);
    }

    public int power_off(String target) {
        return power("power_off", "OFF", target);
    }

    public int reboot(String target) {
        return power("reboot", "REBOOT", target);
    }

    /** The service processors of the protocol cannot reset a host. */
    public int reset_host(String target) {
        return call("reset_host", null, target, () -> PxvCodes.UNSUPPORTED_COMMAND);
    }

    /** ... nor themselves. */
    public int reset_hcp() {
        return call("reset_hcp", null, "", () -> PxvCodes.UNSUPPORTED_COMMAND);
    }

    /** The power state of a node: "on" or "off" in the reply. */
    public int query(String target, byte[] reply) {
        return call("query", null, target, () -> {
            requireTarget(target);
            List<String> answer = requireSession().request(SpSession.COMMAND_ERRORS, "QUERY", target);
            if (answer.size() != 1 || !(answer.get(0).equals("on") || answer.get(0).equals("off"))) {
                return PxvCodes.UNKNOWN_POWER_STATE;
            }
            return reply(reply, answer.get(0));
        });
    }

    /** The node ids of the control point, each followed by '|', in the reply. */
    public int getlist(byte[] reply) {
        return call("getlist", null, "", () -> {
            List<String> ids;
            try {
                ids = requireSession().request(SpSession.COMMAND_ERRORS, "NODES");
            } catch (PxvFailure e) {
                // A service processor that does not know the request cannot list its nodes.
                if (e.code == PxvCodes.INVALID_COMMAND_DATA) return PxvCodes.UNSUPPORTED_COMMAND;
                throw e;
            }
            StringBuilder text = new StringBuilder();
            for (String id : ids) text.append(id).append('|');
            return reply(reply, text.toString());
        });
    }

    /**
     * Commands beyond the fixed ones. "registerNodePowerChanged" registers target for power
     * events (reply[0] 0 registered, 1 not), opening the subscription at the first one;
     * "unregister" ends the subscription and every registration. Others are not supported.
     */
    public int extended_cmd(String action, String arguments, String target, byte[] reply) {
        return call("extended_cmd", action, action + " " + arguments + " " + target, () -> {
            if (REGISTER_NODE_POWER_CHANGED.equals(action)) {
                if (reply == null || reply.length < 1) return PxvCodes.INVALID_ARGUMENT;
                requireTarget(target);
                SpSession commands = requireSession();
                if (events == null || events.isClosed()) {
                    events = EventStream.open(addresses, this::decrypt, this::deliver,
                            "pxv-events " + addressList);
                }
                reply[0] = (byte) events.register(commands, target);
                return PxvCodes.OK;
            }
            if (UNREGISTER.equals(action)) {
                if (events != null) {
                    events.close();
                    events = null;
                }
                return PxvCodes.OK;
            }
            return PxvCodes.UNSUPPORTED_COMMAND;
        });
    }

    public int pxv_version(byte[] reply) {
        return call("pxv_version", null, "", () -> reply(reply, VERSION));
    }
}
