#include "util/per_thread.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

namespace vessaro::server {
namespace {

struct Slot
{
    int value = 0;
};

// Each thread keeps the owner it last served in two thread_locals; an owner
// made where a destroyed one stood must not be taken for it.
TEST(PerThread, AnOwnerMadeWhereAnotherStoodMakesItsOwn)
{
    int made = 0;
    const auto make = [&made] {
        ++made;
        return std::make_unique<Slot>();
    };
    alignas(PerThread<Slot>) unsigned char storage[sizeof(PerThread<Slot>)];
    auto *first = new (storage) PerThread<Slot>(make);
    first->local().value = 7;
    first->~PerThread();
    auto *second = new (storage) PerThread<Slot>(make);
    ASSERT_EQ(static_cast<void *>(first), static_cast<void *>(second));
    Slot *const mine = &second->local();
    EXPECT_EQ(made, 2) << "this thread was handed the slot of the owner destroyed before";
    EXPECT_EQ(second->all(), std::vector<Slot *> { mine });
    second->~PerThread();
}

TEST(PerThread, OneSlotPerThreadKeptForTheOwnersLife)
{
    int made = 0;
    PerThread<Slot> slots([&made] {
        ++made;
        return std::make_unique<Slot>();
    });
    Slot *const here = &slots.local();
    EXPECT_EQ(&slots.local(), here);
    Slot *there = nullptr;
    std::thread other([&] { there = &slots.local(); });
    other.join();
    EXPECT_NE(there, here);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(&slots.local(), here);
    EXPECT_EQ(slots.all().size(), 2U);
}

} // namespace
} // namespace vessaro::server
