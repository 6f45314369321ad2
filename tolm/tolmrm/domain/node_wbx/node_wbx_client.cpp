// The product's NodeWBXClient. The sessions are the WBX client library's. The platform has no
// distributed-information library yet, so a row is published nowhere and every row call
// succeeds; the distributed-tables work puts the di_* calls here.
#include "domain/node_wbx/node_wbx_client.h"

namespace {

class ProductClient : public NodeWBXClient {
  public:
    int addNodeRow(const char* host) override {
        (void)host;
        return 0;
    }
    int removeNodeRow(const char* host) override {
        (void)host;
        return 0;
    }
    int updateNodeRow(const char* oldHost, unsigned long long oldUid, const char* newHost,
                      unsigned long long newUid) override {
        (void)oldHost;
        (void)oldUid;
        (void)newHost;
        (void)newUid;
        return 0;
    }
    int mc_end_session_1(mc_sess_hndl_t session) override { return ::mc_end_session_1(session); }
};

}  // namespace

NodeWBXClient::~NodeWBXClient() = default;

std::shared_ptr<NodeWBXClient> NodeWBXClient::product() {
    static const std::shared_ptr<NodeWBXClient> client = std::make_shared<ProductClient>();
    return client;
}
