#include "Base/Clock.h"
#include "Base/SerialQueue.h"
#include "Base/UuidText.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

#include <QThread>

#include <atomic>
#include <vector>

using namespace daze;
using namespace std::chrono_literals;

TEST(UuidText, IsUpperCaseWithoutBracesAndReadsBack)
{
    const QUuid id = QUuid::fromString(QStringLiteral("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}"));
    EXPECT_EQ(uuidText(id), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(uuidFromText(uuidText(id)), id);
    EXPECT_EQ(uuidFromText(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")), id);
    EXPECT_FALSE(uuidFromText(QStringLiteral("not-a-uuid")));
    EXPECT_FALSE(uuidFromText(QStringLiteral("E621E1F8C36C495A93FC0C247A3E6E5F")));
}

TEST(SerialQueue, RunsInOrderOnOneThreadAndDrainsOnDestruction)
{
    std::vector<int> order;
    std::atomic<int> foreign = 0;
    const auto caller = std::this_thread::get_id();
    {
        SerialQueue queue("test");
        for (int i = 0; i < 100; ++i)
            queue.async([&, i] {
                order.push_back(i);
                if (std::this_thread::get_id() == caller)
                    ++foreign;
            });
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(foreign, 0);
}

TEST(ManualClock, AdvancesWhenSleptOn)
{
    ManualClock clock;
    const auto start = clock.now();
    test::runTask(clock.sleep(15s), 30s);
    EXPECT_EQ(clock.now() - start, 15s);
    EXPECT_EQ(clock.wallNow().toSecsSinceEpoch(), 1'700'000'015);
}
