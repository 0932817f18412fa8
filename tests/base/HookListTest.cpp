#include "base/HookList.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

TEST(HookListTest, RegistrationsEndWithTheirHandleOrOwner) {
    HookList<QStringList&> hooks;
    QStringList calls;
    auto record = [&calls](const QString& name) {
        return [&calls, name](QStringList& seen) {
            seen.append(name);
            calls.append(name);
        };
    };

    hooks.add(record(u"kept"_s)); // handle let go: stays for the life of the list
    HookHandle removable = hooks.add(record(u"removed"_s));
    std::optional<ScopedHook> scoped(hooks.add(record(u"scoped"_s)));
    auto context = std::make_unique<QObject>();
    hooks.add(context.get(), record(u"context"_s));

    QStringList seen;
    hooks.run(seen);
    EXPECT_EQ(seen, (QStringList{u"kept"_s, u"removed"_s, u"scoped"_s, u"context"_s}));

    removable.remove();
    EXPECT_FALSE(removable.isActive());
    removable.remove(); // twice is harmless
    scoped.reset();
    context.reset();
    seen.clear();
    hooks.run(seen);
    EXPECT_EQ(seen, QStringList{u"kept"_s});

    // A moved ScopedHook keeps the registration; only the last owner's end removes it.
    ScopedHook first(hooks.add(record(u"moved"_s)));
    ScopedHook second(std::move(first));
    first = ScopedHook();
    seen.clear();
    hooks.run(seen);
    EXPECT_EQ(seen, (QStringList{u"kept"_s, u"moved"_s}));
    second.reset();
    seen.clear();
    hooks.run(seen);
    EXPECT_EQ(seen, QStringList{u"kept"_s});
}

TEST(HookListTest, AHookMayChangeTheListWhileItRuns) {
    HookList<> hooks;
    int later = 0;
    int added = 0;
    HookHandle laterHandle;
    ScopedHook self;
    hooks.add([&] {
        laterHandle.remove();        // a hook removed during a run is not called in it
        hooks.add([&] { ++added; }); // one added during a run waits for the next
    });
    self = hooks.add([&] { self.reset(); }); // a hook may end its own registration
    laterHandle = hooks.add([&] { ++later; });

    hooks.run();
    EXPECT_EQ(later, 0);
    EXPECT_EQ(added, 0);
    hooks.run();
    EXPECT_EQ(added, 1);
}

TEST(HookListTest, AHandleOutlivingItsListDoesNothing) {
    HookHandle handle;
    {
        HookList<int> hooks;
        handle = hooks.add([](int) {});
        EXPECT_TRUE(handle.isActive());
    }
    EXPECT_FALSE(handle.isActive());
    handle.remove();
    ScopedHook scoped(handle); // ending it later is harmless too
}

} // namespace
