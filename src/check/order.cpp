// The lock-order graph: a node per object incarnation, an edge "held A while
// taking B" per pair seen, with the thread and the sites of the first time.
// An edge is added before the thread can block on B, and a new edge that
// closes a cycle is reported then: the deadlock it allows has not happened
// yet, and perhaps never would in this run.
//
// Nodes live in a fixed table, found by address through hash chains; a
// destroy frees the node, whose generation goes up, so an edge into the
// old incarnation (to_generation) is dead and is skipped, and freed when
// its list is next walked. An object's own edges (out of it) go with it.
// REQUIRES: the mode's lock, for everything here.
#include "check/check.h"

#include "frame/frame.h"

namespace {

constexpr unsigned NODES_MAX = 16384;
constexpr unsigned BUCKETS = 4096;
constexpr unsigned EDGES_MAX = 65536;
constexpr unsigned NONE = QUORV_CHECK_NO_NODE;

struct node {
    const void *object;       // null while free
    unsigned generation;      // raised at every end of the node
    unsigned first_out;       // its edges, the newest first
    unsigned bucket_next;     // the hash chain; the free list while free
    unsigned mark;            // the search that last saw it
    quorv_check_kind kind;
};

struct edge {
    unsigned from;
    unsigned to;
    unsigned to_generation;
    unsigned next_out;        // from's list; the free list while free
    quorv_check_kind from_kind;  // the sides held and taken (read-write locks)
    quorv_check_kind to_kind;
    DWORD thread_id;          // the first thread seen taking it
    char thread_name[QUORV_THREAD_NAME_MAX];  // its name then
    void *from_site;          // where that thread took from
    void *to_site;            // where it took to
};

node *nodes = nullptr;
unsigned *buckets = nullptr;
unsigned nodes_used = 0;      // slots ever handed out
unsigned node_free = NONE;
edge *edges = nullptr;
unsigned edges_used = 0;
unsigned edge_free = NONE;
unsigned search_mark = 0;
// The search's path: the node at each depth, the next edge of its list to
// try, and the edge taken down from it.
unsigned *path_node = nullptr;
unsigned *path_next = nullptr;
unsigned *path_edge = nullptr;
LONG nodes_full_noted = 0;
LONG edges_full_noted = 0;
bool unavailable = false;

bool ready() {
    if (nodes != nullptr) {
        return true;
    }
    if (unavailable) {
        return false;
    }
    nodes = static_cast<node *>(quorv_check_memory(NODES_MAX * sizeof(node)));
    buckets = static_cast<unsigned *>(quorv_check_memory(BUCKETS * sizeof(unsigned)));
    edges = static_cast<edge *>(quorv_check_memory(EDGES_MAX * sizeof(edge)));
    path_node = static_cast<unsigned *>(quorv_check_memory(NODES_MAX * sizeof(unsigned)));
    path_next = static_cast<unsigned *>(quorv_check_memory(NODES_MAX * sizeof(unsigned)));
    path_edge = static_cast<unsigned *>(quorv_check_memory(NODES_MAX * sizeof(unsigned)));
    if (nodes == nullptr || buckets == nullptr || edges == nullptr || path_node == nullptr ||
        path_next == nullptr || path_edge == nullptr) {
        nodes = nullptr;
        unavailable = true;
        quorv_check_note_once(&nodes_full_noted, "table full", "no memory for the lock-order graph");
        return false;
    }
    for (unsigned i = 0; i < BUCKETS; ++i) {
        buckets[i] = NONE;
    }
    return true;
}

unsigned bucket_of(const void *object) {
    size_t a = reinterpret_cast<size_t>(object);
    a ^= a >> 13;
    a *= 0x9e3779b1u;
    return static_cast<unsigned>(a >> 7) % BUCKETS;
}

bool edge_live(const edge &e) {
    const node &to = nodes[e.to];
    return to.object != nullptr && to.generation == e.to_generation;
}

void free_edge(unsigned i) {
    edges[i].next_out = edge_free;
    edge_free = i;
}

unsigned new_edge() {
    if (edge_free != NONE) {
        unsigned i = edge_free;
        edge_free = edges[i].next_out;
        return i;
    }
    return edges_used < EDGES_MAX ? edges_used++ : NONE;
}

// Whether a path of live edges leads from start to target; on true, the
// path is path_edge[0 .. *depth).
bool find_path(unsigned start, unsigned target, unsigned *depth) {
    ++search_mark;
    unsigned d = 0;
    path_node[0] = start;
    path_next[0] = nodes[start].first_out;
    nodes[start].mark = search_mark;
    for (;;) {
        unsigned e = path_next[d];
        if (e == NONE) {
            if (d == 0) {
                return false;
            }
            --d;
            continue;
        }
        path_next[d] = edges[e].next_out;
        if (!edge_live(edges[e])) {
            continue;
        }
        unsigned to = edges[e].to;
        path_edge[d] = e;
        if (to == target) {
            *depth = d + 1;
            return true;
        }
        if (nodes[to].mark == search_mark || d + 1 >= NODES_MAX) {
            continue;
        }
        nodes[to].mark = search_mark;
        ++d;
        path_node[d] = to;
        path_next[d] = nodes[to].first_out;
    }
}

void report_edge(quorv_check_report *r, const edge &e) {
    quorv_check_report_field(r, 2, "edge");
    quorv_check_report_object(r, e.from_kind, nodes[e.from].object);
    quorv_check_report_text(r, " -> ");
    quorv_check_report_object(r, e.to_kind, nodes[e.to].object);
    quorv_check_report_field(r, 4, "thread");
    quorv_check_report_thread_as(r, e.thread_id, e.thread_name);
    quorv_check_report_field(r, 4, "held at");
    quorv_check_report_site(r, e.from_site);
    quorv_check_report_field(r, 4, "taken at");
    quorv_check_report_site(r, e.to_site);
}

// The cycle closed by edge closing, whose path back is path_edge[0 .. depth).
void report_cycle(unsigned closing, unsigned depth) {
    // Once per set of locks, whichever edge closes it.
    unsigned long long key = 0x6379636c65ull;  // "cycle"
    unsigned long long mix = edges[closing].from * 0x9e3779b97f4a7c15ull ^
                             nodes[edges[closing].from].generation;
    key += mix * mix;
    for (unsigned i = 0; i < depth; ++i) {
        const edge &e = edges[path_edge[i]];
        mix = e.from * 0x9e3779b97f4a7c15ull ^ nodes[e.from].generation;
        key += mix * mix;
    }
    if (!quorv_check_first_time(key)) {
        return;
    }
    quorv_check_report r;
    quorv_check_report_begin(&r, "lock-order cycle");
    quorv_check_report_field(&r, 2, "cycle");
    quorv_check_report_object(&r, edges[closing].from_kind, nodes[edges[closing].from].object);
    quorv_check_report_text(&r, " -> ");
    quorv_check_report_object(&r, edges[closing].to_kind, nodes[edges[closing].to].object);
    for (unsigned i = 0; i < depth; ++i) {
        const edge &e = edges[path_edge[i]];
        quorv_check_report_text(&r, " -> ");
        quorv_check_report_object(&r, e.to_kind, nodes[e.to].object);
    }
    report_edge(&r, edges[closing]);
    for (unsigned i = 0; i < depth; ++i) {
        report_edge(&r, edges[path_edge[i]]);
    }
    quorv_check_report_end(&r);
}

}  // namespace

unsigned quorv_check_node(const void *object, quorv_check_kind kind, bool make,
                          unsigned *generation) {
    if (!ready()) {
        return NONE;
    }
    unsigned b = bucket_of(object);
    for (unsigned i = buckets[b]; i != NONE; i = nodes[i].bucket_next) {
        if (nodes[i].object == object) {
            *generation = nodes[i].generation;
            return i;
        }
    }
    if (!make) {
        return NONE;
    }
    unsigned i;
    if (node_free != NONE) {
        i = node_free;
        node_free = nodes[i].bucket_next;
    } else if (nodes_used < NODES_MAX) {
        i = nodes_used++;
    } else {
        quorv_check_note_once(&nodes_full_noted, "table full",
                              "not all locks kept: the order of locks past this one is not checked");
        return NONE;
    }
    node &n = nodes[i];
    n.object = object;
    n.kind = kind;
    n.first_out = NONE;
    n.mark = 0;
    n.bucket_next = buckets[b];
    buckets[b] = i;
    *generation = n.generation;
    return i;
}

void quorv_check_node_end(const void *object) {
    if (!ready()) {
        return;
    }
    unsigned b = bucket_of(object);
    for (unsigned *link = &buckets[b]; *link != NONE; link = &nodes[*link].bucket_next) {
        unsigned i = *link;
        node &n = nodes[i];
        if (n.object != object) {
            continue;
        }
        *link = n.bucket_next;
        for (unsigned e = n.first_out; e != NONE;) {
            unsigned next = edges[e].next_out;
            free_edge(e);
            e = next;
        }
        n.object = nullptr;
        n.first_out = NONE;
        ++n.generation;
        n.bucket_next = node_free;
        node_free = i;
        return;
    }
}

void quorv_check_order_edge(quorv_check_thread *self, const quorv_check_held *from,
                            unsigned to, unsigned to_generation, const void *,
                            quorv_check_kind to_kind, void *to_site) {
    unsigned f = from->node;
    if (f == to || nodes[f].object == nullptr || nodes[f].generation != from->node_generation ||
        nodes[to].generation != to_generation) {
        return;  // an object destroyed while held: no order of its own any more
    }
    for (unsigned *link = &nodes[f].first_out; *link != NONE;) {
        edge &x = edges[*link];
        if (!edge_live(x)) {
            unsigned dead = *link;
            *link = x.next_out;
            free_edge(dead);
            continue;
        }
        if (x.to == to) {
            return;
        }
        link = &x.next_out;
    }
    unsigned i = new_edge();
    if (i == NONE) {
        quorv_check_note_once(&edges_full_noted, "table full",
                              "not all edges kept: some orders of locks are not checked");
        return;
    }
    edge &e = edges[i];
    e.from = f;
    e.to = to;
    e.to_generation = to_generation;
    e.from_kind = from->kind;
    e.to_kind = to_kind;
    e.thread_id = self->thread_id;
    quorv_check_thread_name(self, e.thread_name);
    e.from_site = from->site;
    e.to_site = to_site;
    e.next_out = nodes[f].first_out;
    nodes[f].first_out = i;
    unsigned depth = 0;
    if (find_path(to, f, &depth)) {
        report_cycle(i, depth);
    }
}

void quorv_check_forget_graph() {
    nodes = nullptr;
    buckets = nullptr;
    edges = nullptr;
    path_node = path_next = path_edge = nullptr;
    nodes_used = edges_used = search_mark = 0;
    node_free = edge_free = NONE;
    nodes_full_noted = edges_full_noted = 0;
    unavailable = false;
}
