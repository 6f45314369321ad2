// The router's part in the management domain (see server.h): the domain's tables that the
// publisher hands over and an administrator reads back.
#include <asio.hpp>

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
    tables_.apply(t, &changed);
    if (!changed) {
        c.send(wbx::endFrame(id, 0, "unchanged"));
        return;
    }
    if (t.kind == wbx::TableKind::Nodes) dm_->setNodes(tables_.nodes());
    if (!writer_) {
        c.send(wbx::endFrame(id, 0, "published"));
        return;
    }
    // Answered once the change is on disk; the I/O thread never waits for the disk.
    uint64_t client = c.id;
    writer_->write(tables_.image(), [this, client, id](bool ok, const std::string& why) {
        asio::post(io_, [this, client, id, ok, why] {
            if (!ok) log(why);
            reply(client, id, ok ? 0 : MC_EBADREQUEST,
                  ok ? "published" : "The table is in use but not kept: " + why + ".");
        });
    });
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
