// The router's part in the management domain (see server.h): the domain's tables that the
// publisher hands over and an administrator reads back.
#include <asio.hpp>
#include <set>
#include <string>

#include "daemon_log.h"
#include "mc/mc.h"
#include "server.h"
#include "wbx/tables.h"

namespace nimba::wbxd {

void Server::onTable(Connection& c, uint32_t id, codec::Reader& r) {
    wbx::TableMsg t = wbx::decodeTable(r);
    r.expectEnd();
    // The node table says where the domain's sessions go: only the publisher's kind of peer
    // may hand it over, or read what was handed over.
    if (!c.local || !privilegedUser(c.uid)) {
        refused(c, "the domain's tables");
        c.send(wbx::endFrame(
            id, MC_EPERM,
            "Only root or the WBX daemon's user may publish or read the domain's tables."));
        return;
    }
    if (t.kind == wbx::TableKind::Distinguished) {
        if (distinguished_ != c.peer) {
            distinguished_ = c.peer;
            log("the domain's tables are published by " + c.peer);
        }
        c.send(wbx::endFrame(id, 0, "published"));
        return;
    }
    if (t.op == wbx::kTableRead) {
        wbx::TableMsg rows = tables_.snapshot(t.kind);
        c.send(
            wbx::frame(wbx::Kind::Table, id, [&](codec::Writer& w) { wbx::encodeTable(w, rows); }));
        c.send(wbx::endFrame(id, 0, ""));
        return;
    }
    if (std::string why = wbx::tableFault(t); !why.empty()) {
        c.send(wbx::endFrame(id, MC_EBADREQUEST, "The table is refused: " + why + "."));
        return;
    }
    bool changed = false;
    std::set<std::string> hosts;
    tables_.apply(t, &changed, &hosts);
    if (!changed) {
        c.send(wbx::endFrame(id, 0, "unchanged"));
        return;
    }
    // The domain's links follow the node rows that changed (all of them after a whole table).
    if (t.kind == wbx::TableKind::Nodes && t.op == wbx::kTableWhole) {
        dm_->setNodes(tables_.nodes());
    } else if (t.kind == wbx::TableKind::Nodes) {
        for (const std::string& host : hosts) dm_->setNode(host, tables_.addressesOf(host));
    }
    if (!writer_) {
        c.send(wbx::endFrame(id, 0, "published"));
        return;
    }
    // Answered once the change is on disk; the I/O thread never waits for the disk.
    uint64_t client = c.id;
    auto done = [this, client, id](bool ok, const std::string& why) {
        asio::post(io_, [this, client, id, ok, why] {
            if (!ok) {
                log(why);
                tables_.writeFailed();
            }
            reply(client, id, ok ? 0 : MC_EBADREQUEST,
                  ok ? "published" : "The table is in use but not kept: " + why + ".");
        });
    };
    bool whole = false;
    std::string bytes = tables_.nextWrite(t, &whole);
    if (whole) {
        writer_->write(std::move(bytes), std::move(done));
    } else {
        writer_->append(std::move(bytes), std::move(done));
    }
}

void Server::domainHello(Connection& c, uint32_t id) {
    // A domain session acts on every node as this host (root@<this host> there): only the
    // administrators may open one.
    if (!c.local || !privilegedUser(c.uid)) {
        refused(c, "a management-domain session");
        c.send(wbx::endFrame(
            id, MC_EPERM,
            "Only root or the WBX daemon's user may open a management-domain session."));
        return;
    }
    if (!tables_.nodesPublished()) {
        c.send(wbx::endFrame(id, MC_EDM_UNAVAILABLE,
                             "The management domain's node table is not published on this host."));
        return;
    }
    c.hello = true;
    c.role = wbx::Role::Client;
    c.dm = true;
    c.send(wbx::endFrame(id, 0, hostName_));
    dm_->clientOpened(c.id);
}

}  // namespace nimba::wbxd
