// The snapshot of announced names that applications read; it copies the processor's table.
#include <Quor36/quor_utility.hh>

#include <Quor/Quor_processor/quor_processor.hh>

namespace Quor36 {

Named_addresses::Named_addresses() : p(new std::vector<Named_address>()) {}

Named_addresses::~Named_addresses() {
    delete p;
}

size_t Named_addresses::size() {
    return p->size();
}

const char* Named_addresses::name(size_t _i) {
    return p->at(_i).name.c_str();
}

Address Named_addresses::addr(size_t _i) {
    return p->at(_i).stub_addr;
}

int Named_addresses::ttl(size_t _i) {
    return p->at(_i).ttl;
}

void Named_addresses::capture() {
    Quor_processor* processor = gp_processor;
    if (processor == nullptr) {
        p->clear();
        return;
    }
    *p = processor->named_addresses();
}

}  // namespace Quor36
