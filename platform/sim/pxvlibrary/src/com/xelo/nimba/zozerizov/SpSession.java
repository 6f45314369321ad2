package com.xelo.nimba.zozerizov;

import java.io.BufferedInputStream;
import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.NoRouteToHostException;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * One connection to a service processor in its line protocol: the greeting, one answer line
 * per request, and for an event subscription the lines the service processor sends on its
 * own. Every wait is bounded: connecting and every read by the socket timeout setting, which
 * answers TIMEOUT. A connection whose exchange went wrong (a timeout, a line that is no line of
 * words) is closed, since a late answer would be read as the answer of the next request.
 */
final class SpSession implements Closeable {
    static final String GREETING = "SIMSP";
    static final String PROTOCOL_VERSION = "1";
    static final int MAX_LINE = 4096;

    // The answer codes of ERR lines.
    static final String ERR_BAD_REQUEST = "400";
    static final String ERR_LOGIN = "401";
    static final String ERR_NO_NODE = "404";

    private final Socket socket;
    private final InputStream in;
    private final OutputStream out;
    private final String address;
    private volatile boolean closed;

    private SpSession(Socket socket, String address) throws IOException {
        this.socket = socket;
        this.address = address;
        this.in = new BufferedInputStream(socket.getInputStream());
        this.out = socket.getOutputStream();
    }

    /**
     * A connection to the service processor at address:port, its greeting read. Answers
     * NO_CONNECTION when nobody accepts, TIMEOUT when the connection or the greeting takes
     * longer than timeoutMs, DATA_INVALID for a greeting of another protocol.
     */
    static SpSession open(String address, int port, int timeoutMs) throws PxvFailure {
        java.net.Inet4Address ip = Ipv4.parse(address);
        if (ip == null) throw new PxvFailure(PxvCodes.INVALID_SP_ADDRESS, "not an address: " + address);
        Socket socket = new Socket();
        SpSession session = null;
        try {
            socket.setTcpNoDelay(true);
            socket.connect(new InetSocketAddress(ip, port), timeoutMs);
            socket.setSoTimeout(timeoutMs);
            session = new SpSession(socket, address.trim());
            List<String> greeting = session.readWords();
            if (greeting.size() < 3 || !GREETING.equals(greeting.get(0))
                    || !PROTOCOL_VERSION.equals(greeting.get(1))) {
                throw new PxvFailure(PxvCodes.DATA_INVALID, "not a service processor's greeting");
            }
            return session;
        } catch (SocketTimeoutException e) {
            closeQuietly(socket);
            throw new PxvFailure(PxvCodes.TIMEOUT, "no answer from " + address);
        } catch (ConnectException | NoRouteToHostException e) {
            closeQuietly(socket);
            throw new PxvFailure(PxvCodes.NO_CONNECTION, "cannot connect to " + address);
        } catch (IOException e) {
            closeQuietly(socket);
            throw new PxvFailure(PxvCodes.IO_EXCEPTION, e.toString());
        } catch (PxvFailure e) {
            closeQuietly(socket);
            throw e;
        }
    }

    String address() {
        return address;
    }

    boolean isClosed() {
        return closed;
    }

    /**
     * Sends one request and reads its answer: the words after "OK". An "ERR" answer fails with
     * the code errCode maps its number to.
     */
    List<String> request(ErrMapping errCode, String... words) throws PxvFailure {
        try {
            byte[] line = (SpWords.join(words) + "\n").getBytes(StandardCharsets.UTF_8);
            if (line.length > MAX_LINE) throw new PxvFailure(PxvCodes.COMMAND_BUFFER_LENGTH, "request too long");
            out.write(line);
            out.flush();
            List<String> answer = readWords();
            if (answer.isEmpty()) {
                close();
                throw new PxvFailure(PxvCodes.DATA_INVALID, "an empty answer");
            }
            if ("OK".equals(answer.get(0))) return answer.subList(1, answer.size());
            if ("ERR".equals(answer.get(0)) && answer.size() >= 2) {
                throw new PxvFailure(errCode.codeOf(answer.get(1)), String.join(" ", answer));
            }
            close();
            throw new PxvFailure(PxvCodes.DATA_INVALID, "an answer that is neither OK nor ERR");
        } catch (SocketTimeoutException e) {
            close();
            throw new PxvFailure(PxvCodes.TIMEOUT, "no answer from " + address);
        } catch (IOException e) {
            close();
            throw new PxvFailure(PxvCodes.IO_EXCEPTION, e.toString());
        }
    }

    /**
     * The words of the next line the service processor sends. SocketTimeoutException when none
     * came within the socket timeout (the connection stays usable only for a subscription,
     * whose reader simply waits again); DATA_INVALID for a line that is no line of words.
     */
    List<String> readWords() throws IOException, PxvFailure {
        byte[] line = new byte[MAX_LINE];
        int length = 0;
        for (;;) {
            int b = in.read();
            if (b < 0) throw new IOException("connection closed by " + address);
            if (b == '\n') break;
            if (length == MAX_LINE - 1) {
                close();
                throw new PxvFailure(PxvCodes.BUFFER_OVERFLOW, "a line too long from " + address);
            }
            line[length++] = (byte) b;
        }
        List<String> words = SpWords.split(line, length);
        if (words == null) {
            close();
            throw new PxvFailure(PxvCodes.DATA_INVALID, "not a line of the protocol from " + address);
        }
        return words;
    }

    /** Says goodbye (without waiting long for the answer) and closes. */
    void bye() {
        if (closed) return;
        try {
            out.write("BYE\n".getBytes(StandardCharsets.US_ASCII));
            out.flush();
        } catch (IOException e) {
            // The connection is going anyway.
        }
        close();
    }

    @Override
    public void close() {
        closed = true;
        closeQuietly(socket);
    }

    private static void closeQuietly(Socket socket) {
        try {
            socket.close();
        } catch (IOException e) {
            // Nothing is left to do with a socket that fails to close.
        }
    }

    /** How the number of an ERR answer becomes a return code. */
    interface ErrMapping {
        int codeOf(String errNumber);
    }

    /** Power requests, queries and registrations on a logged-in session. */
    static final ErrMapping COMMAND_ERRORS = number -> {
        switch (number) {
            case ERR_NO_NODE:
                return PxvCodes.NODE_NOT_FOUND;
            case ERR_LOGIN:
                return PxvCodes.SESSION_INVALID;
            case ERR_BAD_REQUEST:
                return PxvCodes.INVALID_COMMAND_DATA;
            default:
                return PxvCodes.COMMAND_FAILED;
        }
    };

    /** The login: a refusal is the service processor refusing the user id or password. */
    static final ErrMapping LOGIN_ERRORS =
            number -> ERR_LOGIN.equals(number) ? PxvCodes.CREDENTIALS_REFUSED : PxvCodes.COMMAND_FAILED;
}
