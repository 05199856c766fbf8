// The interaction objects of one endpoint by family and code, and the base that every
// interaction object of either side derives from. An object enters its endpoint's table when it
// is built and leaves it when it is destroyed; the endpoint's dispatch finds it there.
//
// Locking: the table changes only under the registry lock held exclusively (objects are built
// and destroyed so); the dispatch and the links read it under the lock held at least shared.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

template <typename Method>
class Endpoint_table {
public:
    using Map = std::map<Msg_code, Method*>;

    // A second object for the same family and code is not entered: the first one stays, also
    // when the second one leaves.
    void add(Msg_family _family, Msg_code _code, Method* _object) {
        if (Map* map = map_of(_family)) map->emplace(_code, _object);
    }
    void del(Msg_family _family, Msg_code _code, const Method* _object) {
        Map* map = map_of(_family);
        if (map == nullptr) return;
        auto it = map->find(_code);
        if (it != map->end() && it->second == _object) map->erase(it);
    }
    // The object that serves _code in _family; null when none does.
    Method* find(Msg_family _family, Msg_code _code) const {
        const Map* map = map_of(_family);
        if (map == nullptr) return nullptr;
        auto it = map->find(_code);
        return it == map->end() ? nullptr : it->second;
    }
    // Every object of _family, by code (empty for a family no object serves).
    const Map& of(Msg_family _family) const {
        static const Map none;
        const Map* map = map_of(_family);
        return map == nullptr ? none : *map;
    }
    // Runs _act on every object of _families, family by family in the order given, as an Object
    // (the class that every object of those families derives from). Each object is found again
    // just before its turn, since what _act runs may destroy objects.
    template <typename Object, typename F>
    void each(std::initializer_list<Msg_family> _families, F&& _act) const {
        std::vector<std::pair<Msg_family, Msg_code>> refs;
        for (Msg_family family : _families)
            for (const auto& entry : of(family))
                refs.emplace_back(family, entry.first);
        for (const auto& ref : refs)
            if (Method* object = find(ref.first, ref.second)) _act(*static_cast<Object*>(object));
    }

private:
    // Information over TCP and over UDP is one object per code.
    static int slot(Msg_family _family) {
        switch (_family) {
            case Msg_family::call:
                return 0;
            case Msg_family::signal:
                return 1;
            case Msg_family::callback:
                return 2;
            case Msg_family::signalback:
                return 3;
            case Msg_family::event:
                return 4;
            case Msg_family::command:
                return 5;
            case Msg_family::information_tcp:
            case Msg_family::information_udp:
                return 6;
            case Msg_family::datagram:
                return 7;
            default:
                return -1;
        }
    }
    const Map* map_of(Msg_family _family) const {
        const int at = slot(_family);
        return at < 0 ? nullptr : &maps_[size_t(at)];
    }
    Map* map_of(Msg_family _family) { return const_cast<Map*>(std::as_const(*this).map_of(_family)); }

    std::array<Map, 8> maps_;
};

// The base of every interaction object: the endpoint it serves (a _Stub or a _Proxy, whose
// table is its member methods), the code and family it serves there and how it was built. It is
// in the endpoint's table for as long as it lives, so it is built and destroyed only under the
// registry lock held exclusively.
template <typename Endpoint>
class Endpoint_method {
public:
    Endpoint_method(Endpoint* _endpoint, Msg_code _code, const interface_kind_t& _kind, Msg_family _family)
        : endpoint(_endpoint), code(_code), b_interface(_kind), family_(_family) {
        endpoint->methods.add(family_, code, this);
    }
    virtual ~Endpoint_method() { endpoint->methods.del(family_, code, this); }
    Endpoint_method(const Endpoint_method&) = delete;
    Endpoint_method& operator=(const Endpoint_method&) = delete;

    // The endpoint's dispatch hands the object every message of its family and code, under the
    // pump's shared registry hold; _role says what the message is. The token stays the caller's.
    // Roles the object has no use for are ignored.
    virtual void adapter(Token _token, Msg_role _role) = 0;

    Endpoint* const endpoint;
    const Msg_code code;
    const interface_kind_t b_interface;

private:
    const Msg_family family_;
};

}  // namespace Quor36
