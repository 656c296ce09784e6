// Per-thread blocks of each layer.
//
// Each thread keeps one pointer per layer in thread-local storage. A block
// is made by INIT_THREAD or, for a thread that never called it, on first
// use; a thread-exit destructor frees whatever the thread still holds. Only
// when a block cannot be allocated does the thread use the layer's one
// shared block, and then only under that block's lock.
#include "kernel/foundation/thread_context.h"

#include <new>
#include <thread>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/client/client_block.h"
#include "kernel/foundation/codes.h"

namespace dunax::ctx {

void ServerBlock::free_all() noexcept {
    for (OwnedBuf* b : {&getRepStatus, &getRepTimestamps, &getRepIntids, &declRepDeadbands,
                        &putRepStatus, &putRepTimestamps, &putRepIntids, &putRepOptypes,
                        &unsStatus, &unsTimestamps, &unsIntids, &histRepCounts,
                        &histRepStartTimes, &histRepEndTimes, &histRepStatus, &histRepTimestamps,
                        &histRepIntids, &putReqOptypes, &putReqIntids, &putReply, &getReply,
                        &histReply, &declReply, &cancReply, &unsMessage, &genericMessage,
                        &templateMessage})
        b->reset();
}

namespace {

// A layer's shared fallback block, built in static storage and never
// destroyed (threads may still reach it while the process ends).
template <class B>
struct Fallback {
    std::recursive_mutex mu;
    B* block = nullptr;
    std::thread::id last_user;  // the thread whose buffers it holds
};

template <class B>
B* make_static() noexcept {
    alignas(B) static unsigned char storage[sizeof(B)];
    return new (storage) B();
}

// How each layer's blocks are made, emptied and freed.
template <class B>
struct Traits {
    static B* make() noexcept { return new (std::nothrow) B(); }
    static void clear(B* b) noexcept { b->free_all(); }
    static void destroy(B* b) noexcept {
        b->free_all();
        delete b;
    }
    static B* shared_block() noexcept { return make_static<B>(); }
};

template <>
struct Traits<ClientBlock> {
    static ClientBlock* make() noexcept { return client_block_new(); }
    static void clear(ClientBlock* b) noexcept { client_block_clear(b); }
    static void destroy(ClientBlock* b) noexcept { client_block_free(b); }
    static ClientBlock* shared_block() noexcept { return &client_block_shared(); }
};

template <class B>
Fallback<B>& fallback() noexcept {
    static Fallback<B>* f = [] {
        alignas(Fallback<B>) static unsigned char storage[sizeof(Fallback<B>)];
        auto* p = new (storage) Fallback<B>();
        p->block = Traits<B>::shared_block();
        return p;
    }();
    return *f;
}

// The calling thread's own blocks. Plain pointers: constant-initialised
// and usable at any time, also while the thread ends.
struct ThreadBlocks {
    ServerBlock* server = nullptr;
    ClientBlock* client = nullptr;
    TransportBlock* transport = nullptr;
    ErrorBlock* errors = nullptr;
};
thread_local ThreadBlocks t_blocks;
thread_local bool t_ending = false;  // the reaper has run
thread_local unsigned t_fail = 0;    // test hook

template <class B>
B*& slot() noexcept;
template <>
ServerBlock*& slot<ServerBlock>() noexcept { return t_blocks.server; }
template <>
ClientBlock*& slot<ClientBlock>() noexcept { return t_blocks.client; }
template <>
TransportBlock*& slot<TransportBlock>() noexcept { return t_blocks.transport; }
template <>
ErrorBlock*& slot<ErrorBlock>() noexcept { return t_blocks.errors; }

template <class B>
constexpr unsigned layer_bit() noexcept;
template <>
constexpr unsigned layer_bit<ServerBlock>() noexcept { return kLayerServer; }
template <>
constexpr unsigned layer_bit<ClientBlock>() noexcept { return kLayerClient; }
template <>
constexpr unsigned layer_bit<TransportBlock>() noexcept { return kLayerTransport; }
template <>
constexpr unsigned layer_bit<ErrorBlock>() noexcept { return kLayerErrors; }

template <class B>
void end_layer() noexcept;

// Frees the blocks a thread still holds when it ends, top layer first.
struct Reaper {
    bool armed = false;
    ~Reaper() {
        end_layer<ServerBlock>();
        end_layer<ClientBlock>();
        end_layer<TransportBlock>();
        end_layer<ErrorBlock>();
        t_ending = true;  // later uses in this thread fall back, nothing leaks
    }
};
thread_local Reaper t_reaper;

template <class B>
B* allocate() noexcept {
    if (t_ending || (t_fail & layer_bit<B>())) return nullptr;
    B* b = Traits<B>::make();
    if (b) t_reaper.armed = true;  // registers the thread-exit destructor
    return b;
}

template <class B>
BlockRef<B> get() noexcept {
    B*& own = slot<B>();
    if (!own) own = allocate<B>();
    if (own) return BlockRef<B>(own, std::unique_lock<std::recursive_mutex>());
    Fallback<B>& f = fallback<B>();
    std::unique_lock<std::recursive_mutex> lk(f.mu);
    f.last_user = std::this_thread::get_id();
    return BlockRef<B>(f.block, std::move(lk));
}

// INIT_THREAD step of one layer: keep and empty the thread's block, or make
// one. False (with code pushed) when it cannot be made.
template <class B>
bool init_layer(DUNAX_ERRBLK* blk, Code on_failure) noexcept {
    B*& own = slot<B>();
    if (own) {
        Traits<B>::clear(own);
        return true;
    }
    own = allocate<B>();
    if (own) return true;
    push(blk, on_failure);
    return false;
}

// EXIT_THREAD step of one layer. A thread without a block of its own
// empties the shared block only if the buffers in it are its own.
template <class B>
void end_layer() noexcept {
    B*& own = slot<B>();
    if (own) {
        Traits<B>::destroy(own);
        own = nullptr;
        return;
    }
    Fallback<B>& f = fallback<B>();
    std::lock_guard<std::recursive_mutex> lk(f.mu);
    if (f.last_user == std::this_thread::get_id()) {
        Traits<B>::clear(f.block);
        f.last_user = std::thread::id();
    }
}

}  // namespace

BlockRef<ServerBlock> server() noexcept { return get<ServerBlock>(); }
BlockRef<ClientBlock> client() noexcept { return get<ClientBlock>(); }
BlockRef<TransportBlock> transport() noexcept { return get<TransportBlock>(); }
BlockRef<ErrorBlock> errors() noexcept { return get<ErrorBlock>(); }

namespace {
// Each layer first sets up the one below it; a failure leaves the layers
// above untouched.
bool init_up_to_client(DUNAX_ERRBLK* blk) noexcept {
    return init_layer<ErrorBlock>(blk, err::ERRSYS_THREAD_BLOCK_NO_MEMORY) &&
           init_layer<TransportBlock>(blk, err::TRANSPORT_THREAD_BLOCK_NO_MEMORY) &&
           init_layer<ClientBlock>(blk, err::CLIENT_THREAD_BLOCK_NO_MEMORY);
}
}  // namespace

void init_thread_up_to_client(DUNAX_ERRBLK* blk) noexcept { init_up_to_client(blk); }

void init_thread(DUNAX_ERRBLK* blk) noexcept {
    if (init_up_to_client(blk)) init_layer<ServerBlock>(blk, err::SERVER_THREAD_BLOCK_NO_MEMORY);
}

void exit_thread_client_down(DUNAX_ERRBLK* blk) noexcept {
    end_layer<ClientBlock>();
    end_layer<TransportBlock>();
    end_layer<ErrorBlock>();
}

void exit_thread(DUNAX_ERRBLK* blk) noexcept {
    end_layer<ServerBlock>();
    exit_thread_client_down(blk);
}

void simulate_alloc_failure(unsigned layers) noexcept { t_fail = layers; }

bool has_own_block(Layer layer) noexcept {
    switch (layer) {
        case kLayerServer: return t_blocks.server != nullptr;
        case kLayerClient: return t_blocks.client != nullptr;
        case kLayerTransport: return t_blocks.transport != nullptr;
        case kLayerErrors: return t_blocks.errors != nullptr;
    }
    return false;
}

}  // namespace dunax::ctx

// DUNAX_SERVER_INIT_THREAD and DUNAX_SERVER_EXIT_THREAD, which run the same
// steps, are defined with the server runtime (kernel/server/init.cpp).
extern "C" {

DUNAX_API void DUNAX_CLIENT_INIT_THREAD(DUNAX_ERRBLK* blk) {
    dunax::clear(blk);
    dunax::ctx::init_thread(blk);
}

DUNAX_API void DUNAX_CLIENT_EXIT_THREAD(DUNAX_ERRBLK* blk) {
    dunax::clear(blk);
    dunax::ctx::exit_thread(blk);
}

}  // extern "C"
