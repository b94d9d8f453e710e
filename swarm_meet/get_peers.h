// The get_peers walk toward an info-hash: it collects the peers stored there ("values") and
// the tokens that let this node announce itself there.
#pragma once

#include "swarm_meet/swarm_meet.h"
#include "swarm_meet/traversal.h"

namespace vesk::swarm_meet {

class GetPeersWalk : public Traversal {
public:
    using Traversal::Traversal;

    // Peers that can name another node (see is_usable_peer); at most WALK_MAX_PEERS.
    PeerSet peers;
    // One entry per answering node that gave a token, whatever its value, in fold-in order.
    TokenList tokens;

protected:
    asio::awaitable<std::optional<bencode::Dict>> invoke(const PeerAddress& addr) override;
    void on_reply(const PeerAddress& addr, const bencode::Dict& reply) override;
    void done() override;
};

}  // namespace vesk::swarm_meet
