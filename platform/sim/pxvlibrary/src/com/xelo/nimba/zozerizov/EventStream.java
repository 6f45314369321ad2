package com.xelo.nimba.zozerizov;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * The event subscription of one object: a logged-in connection of its own on which the service
 * processor sends "EVENT id state" for the nodes registered with its token, and the thread of
 * the class that reads it and hands each event to the plug-in (event_occurred). When the
 * connection is lost the thread reports it (type 1), subscribes again every RECONNECT_MS
 * (under the test time scale), registers the same nodes again, and reports the reconnect
 * (type 2).
 *
 * close() ends it from any thread without waiting: the reader may be inside event_occurred,
 * waiting for the plug-in's lock that the closing thread holds. Once closed the reader reports
 * nothing more and ends by itself. No Java lock is held while an event is delivered.
 */
final class EventStream {
    static final long RECONNECT_MS = 2000;

    /** Where events go: the object's natives, with its address list. */
    interface Sink {
        void event(String id, String info, int type);
    }

    private final List<String> addresses;
    private final Credentials.Decryptor decryptor;
    private final Sink sink;
    private final Set<String> registered = new LinkedHashSet<>();  // guarded by this
    private SpSession subscription;                                 // guarded by this
    private String token;                                           // guarded by this
    private volatile boolean closed;

    private EventStream(List<String> addresses, Credentials.Decryptor decryptor, Sink sink) {
        this.addresses = addresses;
        this.decryptor = decryptor;
        this.sink = sink;
    }

    /** A subscription, open, with its reader thread started. */
    static EventStream open(List<String> addresses, Credentials.Decryptor decryptor, Sink sink,
                            String threadName) throws PxvFailure {
        EventStream stream = new EventStream(addresses, decryptor, sink);
        stream.subscribe();
        Thread reader = new Thread(stream::run, threadName);
        reader.setDaemon(true);
        reader.start();
        return stream;
    }

    /**
     * Registers target with this subscription through a command session: 0 registered, 1 not
     * (the service processor has no such node, or the subscription is gone).
     */
    int register(SpSession commands, String target) throws PxvFailure {
        String current;
        synchronized (this) {
            current = token;
        }
        if (current == null) return 1;
        List<String> answer = commands.request(SpSession.COMMAND_ERRORS, "REGISTER", current, target);
        if (answer.size() != 1 || !(answer.get(0).equals("0") || answer.get(0).equals("1"))) {
            commands.close();
            throw new PxvFailure(PxvCodes.DATA_INVALID, "a registration answer that is neither 0 nor 1");
        }
        if (answer.get(0).equals("1")) return 1;
        synchronized (this) {
            registered.add(target);
        }
        return 0;
    }

    void close() {
        closed = true;
        SpSession s;
        synchronized (this) {
            s = subscription;
        }
        if (s != null) s.close();
    }

    boolean isClosed() {
        return closed;
    }

    private void subscribe() throws PxvFailure {
        SpConnector.Opened opened = SpConnector.open(addresses, decryptor);
        List<String> answer;
        try {
            answer = opened.session.request(SpSession.COMMAND_ERRORS, "SUBSCRIBE");
        } catch (PxvFailure e) {
            opened.session.close();
            throw e;
        }
        if (answer.size() != 1) {
            opened.session.close();
            throw new PxvFailure(PxvCodes.DATA_INVALID, "a subscription without a token");
        }
        synchronized (this) {
            subscription = opened.session;
            token = answer.get(0);
        }
        if (closed) opened.session.close();  // closed meanwhile: the reader will not see it
    }

    private void run() {
        while (!closed) {
            SpSession s;
            synchronized (this) {
                s = subscription;
            }
            boolean lost;
            try {
                List<String> words = s.readWords();
                if (words.size() == 3 && words.get(0).equals("EVENT")) {
                    if (!closed) sink.event(words.get(1), words.get(2), Brannoc.EVENT_POWER_CHANGED);
                }
                lost = false;
            } catch (SocketTimeoutException e) {
                lost = false;  // nothing to report yet
            } catch (IOException | PxvFailure e) {
                lost = true;
            }
            if (lost && !closed) {
                s.close();
                sink.event(null, null, Brannoc.EVENT_CONNECTION_LOST);
                if (reconnect()) sink.event(null, null, Brannoc.EVENT_RECONNECTED);
            }
        }
    }

    /** Subscribes again and registers the same nodes; false when closed before it succeeded. */
    private boolean reconnect() {
        while (!closed) {
            try {
                Thread.sleep(PxvSettings.scaledMs(RECONNECT_MS));
            } catch (InterruptedException e) {
                return false;
            }
            if (closed) return false;
            try {
                subscribe();
                List<String> targets;
                synchronized (this) {
                    targets = new ArrayList<>(registered);
                }
                if (!targets.isEmpty()) {
                    SpConnector.Opened commands = SpConnector.open(addresses, decryptor);
                    try {
                        for (String target : targets) register(commands.session, target);
                    } finally {
                        commands.session.bye();
                    }
                }
                return !closed;
            } catch (PxvFailure e) {
                SpSession s;
                synchronized (this) {
                    s = subscription;
                }
                if (s != null) s.close();
            }
        }
        return false;
    }
}
