// Checks the fake ALSA cards themselves, through alsa-lib and amixer alone,
// so that a failure in the backend's tests can be told from a fault of the
// fixture.

#include "FakeAlsaCards.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vtr4::test;

namespace
{
    // The tests all build their card under this number, and the open error test relies on the next
    // number up, 4, never being added.
    constexpr int cardNumber = 3;
    const std::string speaker = "Speaker Playback Volume";

    // A unique_ptr skips its deleter when it holds null, so a handle from a failed open needs no
    // special care here.
    struct CtlCloser
    {
        void operator() (snd_ctl_t* ctl) const { snd_ctl_close (ctl); }
    };
    using Ctl = std::unique_ptr<snd_ctl_t, CtlCloser>;

    // A failed open is recorded as a test failure but does not stop the test, and the result is
    // then an empty pointer. That is why the tests assert on the handle before they use it.
    Ctl openCard (int number = cardNumber)
    {
        snd_ctl_t* ctl = nullptr;
        const auto err = snd_ctl_open (&ctl, ("hw:" + std::to_string (number)).c_str(), 0);
        EXPECT_EQ (err, 0) << snd_strerror (err);
        return Ctl (ctl);
    }

    // Unlike openCard, this hands the bare result back without an expectation, for tests where the
    // failure is what they want to see. A handle that did open is closed at once, so success
    // leaves nothing open either.
    int openError (int number)
    {
        snd_ctl_t* ctl = nullptr;
        const auto err = snd_ctl_open (&ctl, ("hw:" + std::to_string (number)).c_str(), 0);
        if (ctl != nullptr)
            snd_ctl_close (ctl);
        return err;
    }

    // Owns one alsa-lib element id for the length of a scope. Copying is deleted because two
    // owners would free the same id.
    struct ElemId
    {
        ElemId() { snd_ctl_elem_id_malloc (&id); }
        ~ElemId() { snd_ctl_elem_id_free (id); }
        ElemId (const ElemId&) = delete;
        ElemId& operator= (const ElemId&) = delete;
        snd_ctl_elem_id_t* id = nullptr;
    };

    // Only the interface and the name are set, so the numid stays 0 and the element has to be
    // looked up by name. This is the counterpart to idFromList, whose ids carry the numid.
    std::unique_ptr<ElemId> idByName (const std::string& name)
    {
        auto e = std::make_unique<ElemId>();
        snd_ctl_elem_id_set_interface (e->id, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_id_set_name (e->id, name.c_str());
        return e;
    }

    // The id as clients take it from the element list: numid set.
    std::unique_ptr<ElemId> idFromList (snd_ctl_t* ctl, const std::string& name)
    {
        // The list is asked for twice: the first call has no room for entries and only learns how
        // many there are, then space is made for that many and the second call fills them in.
        snd_ctl_elem_list_t* list = nullptr;
        snd_ctl_elem_list_malloc (&list);
        snd_ctl_elem_list (ctl, list);
        snd_ctl_elem_list_alloc_space (list, snd_ctl_elem_list_get_count (list));
        snd_ctl_elem_list (ctl, list);

        std::unique_ptr<ElemId> found;
        // The bound is the number of entries really filled in, not the number the card has. The
        // result stays null when no name matches, which callers check for.
        for (unsigned int i = 0; i < snd_ctl_elem_list_get_used (list); ++i)
        {
            if (name == snd_ctl_elem_list_get_name (list, i))
            {
                found = std::make_unique<ElemId>();
                snd_ctl_elem_list_get_id (list, i, found->id);
            }
        }
        snd_ctl_elem_list_free_space (list);
        snd_ctl_elem_list_free (list);
        return found;
    }

    // Reads all channels of a control, returning 0 or the first negative error. The element info
    // comes first because it alone tells how many channels the value holds.
    int readValues (snd_ctl_t* ctl, const std::string& name, std::vector<long>& values)
    {
        snd_ctl_elem_info_t* info = nullptr;
        snd_ctl_elem_value_t* value = nullptr;
        snd_ctl_elem_info_malloc (&info);
        snd_ctl_elem_value_malloc (&value);
        snd_ctl_elem_info_set_id (info, idByName (name)->id);

        auto err = snd_ctl_elem_info (ctl, info);
        if (err == 0)
        {
            snd_ctl_elem_value_set_id (value, idByName (name)->id);
            err = snd_ctl_elem_read (ctl, value);
        }
        // Old contents go even when the read failed, and the loop below does not run with an error
        // set, so a caller that reuses its vector never mistakes earlier values for new ones.
        values.clear();
        for (unsigned int i = 0; err == 0 && i < snd_ctl_elem_info_get_count (info); ++i)
            values.push_back (snd_ctl_elem_value_get_integer (value, i));

        snd_ctl_elem_value_free (value);
        snd_ctl_elem_info_free (info);
        return err;
    }

    // Sends the values without asking for the element's info first, so nothing on this side checks
    // their range or number. The library's result goes back as it is, which lets tests tell a
    // refused value (-EINVAL) from a removed card (-ENODEV).
    int writeValues (snd_ctl_t* ctl, const std::string& name, const std::vector<long>& values)
    {
        snd_ctl_elem_value_t* value = nullptr;
        snd_ctl_elem_value_malloc (&value);
        snd_ctl_elem_value_set_id (value, idByName (name)->id);
        for (std::size_t i = 0; i < values.size(); ++i)
            snd_ctl_elem_value_set_integer (value, (unsigned int) i, values[i]);
        const auto err = snd_ctl_elem_write (ctl, value);
        snd_ctl_elem_value_free (value);
        return err;
    }

    // Sleeps in poll until the handle has something to say, as a client's
    // event loop does; wakes that turn out to hold nothing (another file in
    // the folder changed) are slept through. The bound only turns a lost
    // event into a failure instead of a hang.
    unsigned short waitForEvent (snd_ctl_t* ctl)
    {
        using namespace std::chrono;
        // The end time is fixed once, before the loop, so that wakes without an event cannot keep
        // pushing it back.
        const auto deadline = steady_clock::now() + seconds (10);
        pollfd pfd {};
        // The wait is built for a handle with exactly one descriptor. A return of 0 means that no
        // event came, here as well as at the deadline.
        if (snd_ctl_poll_descriptors (ctl, &pfd, 1) != 1)
            return 0;

        for (;;)
        {
            const auto left = duration_cast<milliseconds> (deadline - steady_clock::now()).count();
            if (left <= 0)
                return 0;
            // Both a timeout and an interrupted poll go round again, and the check of the
            // remaining time above decides whether to give up.
            if (::poll (&pfd, 1, (int) left) <= 0)
                continue;
            // What poll reports on the raw descriptor is not yet the answer: alsa-lib translates
            // it into the handle's own events, and a result of 0 means the wake held nothing for
            // this handle.
            unsigned short revents = 0;
            snd_ctl_poll_descriptors_revents (ctl, &pfd, 1, &revents);
            if (revents != 0)
                return revents;
        }
    }

    // Plain copy of what one read gave. The numid, mask and name keep their empty defaults unless
    // the read returned 1 and the event was about an element.
    struct Event
    {
        int result = 0;
        unsigned int numid = 0, mask = 0;
        std::string name;
    };

    // Takes at most one event off the handle. Tests call it a second time and expect -EAGAIN to
    // show that the queue holds no more.
    Event readEvent (snd_ctl_t* ctl)
    {
        snd_ctl_event_t* event = nullptr;
        snd_ctl_event_malloc (&event);
        Event e;
        e.result = snd_ctl_read (ctl, event);
        if (e.result == 1 && snd_ctl_event_get_type (event) == SND_CTL_EVENT_ELEM)
        {
            e.numid = snd_ctl_event_elem_get_numid (event);
            e.mask = snd_ctl_event_elem_get_mask (event);
            // The name is copied into a string here because the event that holds it is freed
            // before the function returns.
            e.name = snd_ctl_event_elem_get_name (event);
        }
        snd_ctl_event_free (event);
        return e;
    }

    // Subscribing has to come before the change a test wants to hear about, so the tests take
    // their listening handles from here first and touch the card afterwards.
    Ctl subscribedCard()
    {
        auto ctl = openCard();
        EXPECT_EQ (snd_ctl_subscribe_events (ctl.get(), 1), 0);
        return ctl;
    }
} // namespace

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// FakeAlsaCards and adds the cards it needs.
class FakeAlsaCardsTest : public ::testing::Test
{
protected:
    FakeAlsaCards cards;
};

TEST_F (FakeAlsaCardsTest, ListsItsControlsWithNumidsAndShowsItsCardInfo)
{
    cards.addCard (cardNumber, FakeAlsaCard::interface());
    auto ctl = openCard();
    ASSERT_NE (ctl, nullptr);

    snd_ctl_card_info_t* info = nullptr;
    snd_ctl_card_info_malloc (&info);
    ASSERT_EQ (snd_ctl_card_info (ctl.get(), info), 0);
    EXPECT_EQ (snd_ctl_card_info_get_card (info), cardNumber);
    EXPECT_STREQ (snd_ctl_card_info_get_id (info), "R4");
    EXPECT_STREQ (snd_ctl_card_info_get_driver (info), "USB-Audio");
    EXPECT_STREQ (snd_ctl_card_info_get_name (info), "Vantrel R4");
    EXPECT_STREQ (snd_ctl_card_info_get_mixername (info), "USB Mixer");
    snd_ctl_card_info_free (info);

    // The order matters: numids count from 1 along the card's list of controls, so the entry at
    // index 1, the speaker switch, must have numid 2.
    const std::vector<std::string> names { speaker, "Speaker Playback Switch", "Mic Capture Volume", "Mic Capture Switch" };
    for (unsigned int i = 0; i < names.size(); ++i)
    {
        auto fromList = idFromList (ctl.get(), names[i]);
        ASSERT_NE (fromList, nullptr) << names[i];
        EXPECT_EQ (snd_ctl_elem_id_get_numid (fromList->id), i + 1) << names[i];
    }

    // An element found by name has its numid filled in, as from the kernel.
    snd_ctl_elem_info_t* elem = nullptr;
    snd_ctl_elem_info_malloc (&elem);
    snd_ctl_elem_info_set_id (elem, idByName ("Speaker Playback Switch")->id);
    ASSERT_EQ (snd_ctl_elem_info (ctl.get(), elem), 0);
    EXPECT_EQ (snd_ctl_elem_info_get_numid (elem), 2u);
    EXPECT_EQ (snd_ctl_elem_info_get_type (elem), SND_CTL_ELEM_TYPE_BOOLEAN);
    EXPECT_EQ (snd_ctl_elem_info_get_count (elem), 4u);

    snd_ctl_elem_info_set_id (elem, idByName (speaker)->id);
    ASSERT_EQ (snd_ctl_elem_info (ctl.get(), elem), 0);
    EXPECT_EQ (snd_ctl_elem_info_get_type (elem), SND_CTL_ELEM_TYPE_INTEGER);
    EXPECT_EQ (snd_ctl_elem_info_get_min (elem), 0);
    EXPECT_EQ (snd_ctl_elem_info_get_max (elem), 254);
    // The dB range travels as TLV data beside the element, so a client looks for it only when the
    // element says that its TLV can be read.
    EXPECT_TRUE (snd_ctl_elem_info_is_tlv_readable (elem));
    snd_ctl_elem_info_free (elem);

    std::vector<long> values;
    ASSERT_EQ (readValues (ctl.get(), speaker, values), 0);
    EXPECT_EQ (values, (std::vector<long> { 214, 210, 200, 190 }));

    // A name the card does not have must give -ENOENT and not some neighbouring element.
    snd_ctl_elem_info_t* none = nullptr;
    snd_ctl_elem_info_malloc (&none);
    snd_ctl_elem_info_set_id (none, idByName ("Line Out Playback Volume")->id);
    EXPECT_EQ (snd_ctl_elem_info (ctl.get(), none), -ENOENT);
    snd_ctl_elem_info_free (none);
}

TEST_F (FakeAlsaCardsTest, DbConversionsFollowEachVolumesTlv)
{
    struct Conversion
    {
        long raw;
        long db; // hundredths of a dB
    };
    // A dB value between two steps has no exact raw value, so the direction picks the side: -1
    // takes the step below, 1 the step above.
    struct FromDb
    {
        long db;
        int direction;
        long raw;
    };
    // One control of one card with its expected conversions. When rangeError is not 0, the dB
    // limits are not compared and both lists stay empty.
    struct Case
    {
        FakeAlsaCard card;
        std::string control;
        int rangeError;
        long dbMinimum, dbMaximum;
        std::vector<Conversion> toDb;
        std::vector<FromDb> fromDb;
    };

    // The expected numbers follow from a straight line between the limits. The speaker has 254
    // steps over 127 dB, so 0.5 dB each: raw 230 is -12700 + 230 * 50 = -1200. Then -1230 lies
    // between raw 229 (-1250) and raw 230 (-1200), and the direction chooses. Values outside the
    // range end at its limits, -20000 at raw 0 and 600 at raw 254. The microphone moves by 60 a
    // step and the headphone by 75.
    const std::vector<Case> cases {
        { FakeAlsaCard::interface(), speaker, 0, -12700, 0, { { 0, -12700 }, { 230, -1200 }, { 254, 0 } }, { { -1230, -1, 229 }, { -1230, 1, 230 }, { -20000, 1, 0 }, { 600, -1, 254 } } },
        { FakeAlsaCard::interface(), "Mic Capture Volume", 0, -4000, 2000, { { 60, -400 }, { 61, -340 } }, { { -390, -1, 60 }, { -390, 1, 61 } } },
        { FakeAlsaCard::onboard(), "Headphone Playback Volume", 0, -6525, 0, { { 86, -75 } }, { { -100, -1, 85 }, { -100, 1, 86 } } },
        { FakeAlsaCard::interfaceMasterOnly(), "Master Playback Volume", 0, -12700, 0, { { 242, -600 } }, {} },
        { FakeAlsaCard::interfaceWithoutDb(), speaker, -EINVAL, 0, 0, {}, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.card.name + " / " + c.control);
        // Each round puts its card under the same number in place of the last one, so the handle
        // is opened anew after it.
        cards.addCard (cardNumber, c.card);
        auto ctl = openCard();
        ASSERT_NE (ctl, nullptr);

        // Both kinds of id clients hold: taken from the element list, and
        // made from the name alone.
        const auto fromList = idFromList (ctl.get(), c.control);
        const auto byName = idByName (c.control);
        ASSERT_NE (fromList, nullptr);
        for (auto* id : { fromList->id, byName->id })
        {
            long minimum = 0, maximum = 0;
            ASSERT_EQ (snd_ctl_get_dB_range (ctl.get(), id, &minimum, &maximum), c.rangeError);
            // Skips to the next id instead of leaving the loop, so the error is checked for both
            // kinds of id.
            if (c.rangeError != 0)
                continue;
            EXPECT_EQ (minimum, c.dbMinimum);
            EXPECT_EQ (maximum, c.dbMaximum);

            for (const auto& t : c.toDb)
            {
                long db = 0;
                ASSERT_EQ (snd_ctl_convert_to_dB (ctl.get(), id, t.raw, &db), 0);
                EXPECT_EQ (db, t.db) << "raw " << t.raw;
            }
            for (const auto& f : c.fromDb)
            {
                long raw = 0;
                ASSERT_EQ (snd_ctl_convert_from_dB (ctl.get(), id, f.db, &raw, f.direction), 0);
                EXPECT_EQ (raw, f.raw) << f.db << " dB/100, direction " << f.direction;
            }
        }
    }
}

// Follows one write from the handle through the card's file to the events of two handles, then
// checks the cases that must stay silent or be refused.
TEST_F (FakeAlsaCardsTest, AWriteReachesTheFileAndEverySubscribedHandle)
{
    cards.addCard (cardNumber, FakeAlsaCard::interface());
    auto writer = subscribedCard();
    auto listener = subscribedCard();
    ASSERT_TRUE (writer && listener);

    // Only the first channel differs from the 214 the card starts with. An event names the element
    // and not the channel, so one changed channel is enough.
    const std::vector<long> changed { 230, 210, 200, 190 };
    ASSERT_EQ (writeValues (writer.get(), speaker, changed), 0);
    EXPECT_EQ (cards.readControl (cardNumber, speaker), changed);
    EXPECT_EQ (cards.writeCount (cardNumber), 1u);

    // The writer hears its own change too, as from the kernel.
    for (auto* ctl : { listener.get(), writer.get() })
    {
        // Compared with POLLIN exactly, so an error bit set beside it would fail the test as well.
        ASSERT_EQ (waitForEvent (ctl), POLLIN);
        const auto e = readEvent (ctl);
        EXPECT_EQ (e.result, 1);
        EXPECT_EQ (e.numid, 1u);
        EXPECT_EQ (e.name, speaker);
        EXPECT_EQ (e.mask, (unsigned int) SND_CTL_EVENT_MASK_VALUE);
        // With the queue empty after one event, the write is shown to have produced exactly one
        // for this handle.
        EXPECT_EQ (readEvent (ctl).result, -EAGAIN);
    }
    std::vector<long> seen;
    ASSERT_EQ (readValues (listener.get(), speaker, seen), 0);
    EXPECT_EQ (seen, changed);

    // The same values again reach the card but change nothing: no event.
    // A change made afterwards from outside must be the next and only one.
    ASSERT_EQ (writeValues (writer.get(), speaker, changed), 0);
    EXPECT_EQ (cards.writeCount (cardNumber), 2u);
    // The read takes the change in before anyone polls: the descriptor must
    // still wake a poller for its event, as when a client's event thread
    // sleeps in poll while another thread reads.
    cards.setControl (cardNumber, "Speaker Playback Switch", { 0, 1, 1, 1 });
    ASSERT_EQ (readValues (listener.get(), "Speaker Playback Switch", seen), 0);
    EXPECT_EQ (seen, (std::vector<long> { 0, 1, 1, 1 }));
    ASSERT_EQ (waitForEvent (listener.get()), POLLIN);
    // Had the repeated write raised an event, it would stand in the queue before this one and
    // carry the speaker's name.
    const auto e = readEvent (listener.get());
    EXPECT_EQ (e.name, "Speaker Playback Switch");
    EXPECT_EQ (readEvent (listener.get()).result, -EAGAIN);

    // A value the card cannot take is refused and leaves it as it was.
    EXPECT_EQ (writeValues (writer.get(), speaker, { 255, 0, 0, 0 }), -EINVAL);
    EXPECT_EQ (cards.readControl (cardNumber, speaker), changed);
}

// Uses amixer as a second program on the same card, so that its reads, its writes and the events
// they cause are checked across processes.
TEST_F (FakeAlsaCardsTest, AmixerReadsAndChangesTheCardWhileAHandleListens)
{
    cards.addCard (cardNumber, FakeAlsaCard::interface());
    auto listener = subscribedCard();
    ASSERT_NE (listener, nullptr);

    const auto contents = cards.amixer (cardNumber, { "contents" });
    ASSERT_EQ (contents.exitStatus, 0) << contents.output;
    EXPECT_NE (contents.output.find ("numid=1,iface=MIXER,name='Speaker Playback Volume'"), std::string::npos) << contents.output;
    EXPECT_NE (contents.output.find ("values=214,210,200,190"), std::string::npos) << contents.output;
    EXPECT_NE (contents.output.find ("dBminmax-min=-127.00dB,max=0.00dB"), std::string::npos) << contents.output;

    // Another process's change arrives as an event.
    const auto set = cards.amixer (cardNumber, { "sset", "Speaker", "-12dB" });
    ASSERT_EQ (set.exitStatus, 0) << set.output;
    EXPECT_EQ (cards.readControl (cardNumber, speaker), (std::vector<long> { 230, 230, 230, 230 }));
    ASSERT_EQ (waitForEvent (listener.get()), POLLIN);
    EXPECT_EQ (readEvent (listener.get()).name, speaker);

    // Raw 229 is one step lower, -12700 + 229 * 50 = -1250, shown as -12.50dB, and 229 of 254
    // rounds to 90%.
    cards.setControl (cardNumber, speaker, { 229, 230, 230, 230 });
    const auto get = cards.amixer (cardNumber, { "sget", "Speaker" });
    ASSERT_EQ (get.exitStatus, 0) << get.output;
    EXPECT_NE (get.output.find ("Front Left: Playback 229 [90%] [-12.50dB] [on]"), std::string::npos) << get.output;
}

// Covers what a client sees when its card is unplugged: the wake, the errors on the handle it
// still holds, and a card that returns under the same number.
TEST_F (FakeAlsaCardsTest, ARemovedCardReportsPollErrorsAndNoDevice)
{
    cards.addCard (cardNumber, FakeAlsaCard::interface());
    auto ctl = subscribedCard();
    ASSERT_NE (ctl, nullptr);

    cards.removeCard (cardNumber);
    EXPECT_EQ (waitForEvent (ctl.get()), POLLERR | POLLNVAL);

    // The descriptor itself keeps reporting the error, as an unplugged
    // card's does, so a client that polls again does not sleep on it.
    pollfd pfd {};
    ASSERT_EQ (snd_ctl_poll_descriptors (ctl.get(), &pfd, 1), 1);
    // With a timeout of 0 the poll cannot wait, so a result of 1 means the error is already
    // standing on the descriptor.
    ASSERT_EQ (::poll (&pfd, 1, 0), 1);
    EXPECT_TRUE (pfd.revents & POLLERR);

    std::vector<long> values;
    EXPECT_EQ (readValues (ctl.get(), speaker, values), -ENODEV);
    EXPECT_EQ (writeValues (ctl.get(), speaker, { 0, 0, 0, 0 }), -ENODEV);
    EXPECT_EQ (readEvent (ctl.get()).result, -ENODEV);
    // The two errors differ on purpose: a handle that was open learns that its device is gone,
    // while a new open finds no card under that number at all.
    EXPECT_EQ (openError (cardNumber), -ENOENT);

    // Back again it is a new card; the old handle stays gone.
    cards.addCard (cardNumber, FakeAlsaCard::interface());
    auto again = openCard();
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (readValues (again.get(), speaker, values), 0);
    EXPECT_EQ (readValues (ctl.get(), speaker, values), -ENODEV);
}

TEST_F (FakeAlsaCardsTest, AnOpenErrorIsWhatEveryOpenGets)
{
    cards.addCard (cardNumber, FakeAlsaCard::interface());
    // The error goes in as a positive errno and comes out of the open negated, as alsa-lib returns
    // it.
    cards.setOpenError (cardNumber, EACCES);
    EXPECT_EQ (openError (cardNumber), -EACCES);

    // amixer runs as its own process, so this shows that the error reaches other programs and not
    // just handles opened in the test.
    const auto denied = cards.amixer (cardNumber, { "contents" });
    EXPECT_NE (denied.exitStatus, 0);
    EXPECT_NE (denied.output.find ("Permission denied"), std::string::npos) << denied.output;

    cards.setOpenError (cardNumber, 0);
    EXPECT_EQ (openError (cardNumber), 0);
    // No card was ever added under this number, so clearing the error on its neighbour must not
    // make it open.
    EXPECT_EQ (openError (cardNumber + 1), -ENOENT);
}

// The helpers write the card file with the plugin's own writer and read it
// with its reader: every description comes back as it went in, field for
// field (a kind or a range carried over wrongly would change what the
// backend's tests stand on).
TEST_F (FakeAlsaCardsTest, EveryDescriptionReadsBackAsWritten)
{
    // A card with an error set on its last control, so that the comparison of writeError below
    // meets a value other than 0.
    auto refusing = FakeAlsaCard::interfaceWithLoopback();
    refusing.controls.back().writeError = EPIPE;

    for (const auto& card : { FakeAlsaCard::interface(), FakeAlsaCard::interfaceWithLoopback(), refusing, FakeAlsaCard::interfaceWithMaster(), FakeAlsaCard::interfaceMasterOnly(), FakeAlsaCard::interfaceWithoutDb(), FakeAlsaCard::onboard() })
    {
        SCOPED_TRACE (card.name + ", " + card.controls.front().name);
        cards.addCard (cardNumber, card);
        const auto back = cards.readCard (cardNumber);
        EXPECT_EQ (back.id, card.id);
        EXPECT_EQ (back.driver, card.driver);
        EXPECT_EQ (back.name, card.name);
        EXPECT_EQ (back.longName, card.longName);
        EXPECT_EQ (back.mixerName, card.mixerName);
        EXPECT_EQ (back.openError, 0);
        // Asserted, not just expected, because the loop below indexes both lists by the same
        // position.
        ASSERT_EQ (back.controls.size(), card.controls.size());
        for (std::size_t i = 0; i < card.controls.size(); ++i)
        {
            const auto& a = back.controls[i];
            const auto& b = card.controls[i];
            EXPECT_EQ (a.name, b.name);
            EXPECT_EQ (a.kind, b.kind) << b.name;
            EXPECT_EQ (a.minimum, b.minimum) << b.name;
            EXPECT_EQ (a.maximum, b.maximum) << b.name;
            // The dB limits are compared for this kind alone. For the others they carry no promise
            // of coming back as they went in.
            if (b.kind == FakeAlsaControl::Kind::volume)
            {
                EXPECT_EQ (a.dbMinimum, b.dbMinimum) << b.name;
                EXPECT_EQ (a.dbMaximum, b.dbMaximum) << b.name;
            }
            EXPECT_EQ (a.values, b.values) << b.name;
            EXPECT_EQ (a.items, b.items) << b.name;
            EXPECT_EQ (a.writeError, b.writeError) << b.name;
        }
        // Setting up a card does not count as a write, and the count starts at 0 for each card
        // that takes the number over.
        EXPECT_EQ (cards.writeCount (cardNumber), 0u);
    }
}

// A card the plugin could not read is refused before it is written, and the
// card keeps what it held: a test that sets up such a card learns so at once
// rather than from a card that never opens.
TEST_F (FakeAlsaCardsTest, ACardThePluginCouldNotReadIsRefused)
{
    // Each entry breaks one rule, so an exception can be put down to that rule. The text only
    // labels the failure.
    const struct
    {
        const char* what;
        FakeAlsaControl control;
    } cases[] = {
        { "value above its range", FakeAlsaControl::makeVolume ("Speaker Playback Volume", 0, 254, -12700, 0, { 255 }) },
        { "value below its range", FakeAlsaControl::makeVolumeNoDb ("Speaker Playback Volume", 10, 20, { 9 }) },
        { "switch neither on nor off", FakeAlsaControl::makeSwitch ("Speaker Playback Switch", { 2 }) },
        { "no values", FakeAlsaControl::makeSwitch ("Speaker Playback Switch", {}) },
        { "empty range", FakeAlsaControl::makeVolumeNoDb ("Speaker Playback Volume", 5, 5, { 5 }) },
        { "empty dB range", FakeAlsaControl::makeVolume ("Speaker Playback Volume", 0, 254, 0, 0, { 0 }) },
        { "empty name", FakeAlsaControl::makeSwitch ("", { 1 }) },
        { "name with the field separator", FakeAlsaControl::makeSwitch ("Speaker|Switch", { 1 }) },
        { "name with a line break", FakeAlsaControl::makeSwitch ("Speaker\nSwitch", { 1 }) },
        { "name longer than the kernel's", FakeAlsaControl::makeSwitch (std::string (44, 'x'), { 1 }) },
        { "more channels than a control has", FakeAlsaControl::makeSwitch ("Speaker Playback Switch", std::vector<long> (33, 1)) },
    };

    // This card has two controls, while the refused one would have five: the four of interface()
    // and the bad one. A count of 2 after each attempt therefore proves that the old card is still
    // there.
    cards.addCard (cardNumber, FakeAlsaCard::interfaceMasterOnly());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto card = FakeAlsaCard::interface();
        // The bad control goes in last, after four good ones, so a card written control by control
        // before the check would show up as a changed file.
        card.controls.push_back (c.control);
        EXPECT_THROW (cards.addCard (cardNumber, card), std::runtime_error);
        EXPECT_EQ (cards.readCard (cardNumber).controls.size(), 2u);
    }

    // The longest name the kernel allows is taken.
    auto card = FakeAlsaCard::interface();
    // The kernel's name field holds 44 bytes with its closing zero, so 43 characters fit and the
    // 44 in the list above do not.
    card.controls.push_back (FakeAlsaControl::makeSwitch (std::string (43, 'x'), { 1 }));
    cards.addCard (cardNumber, card);
    EXPECT_EQ (cards.readControl (cardNumber, std::string (43, 'x')), (std::vector<long> { 1 }));
    // Changing a control from outside goes through the same kind of check: 255 is above the
    // maximum of 254, and the values stay as they were.
    EXPECT_THROW (cards.setControl (cardNumber, speaker, { 255, 0, 0, 0 }), std::runtime_error);
    EXPECT_EQ (cards.readControl (cardNumber, speaker), (std::vector<long> { 214, 210, 200, 190 }));
}
