#pragma once

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <memory>

/** Timers and async updaters inside the framework expect a message manager to exist. */
class JuceTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override    { initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { initialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

/** main() of a test program that needs the framework initialised. */
inline int runAllTestsWithJuce (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceTestEnvironment());
    return RUN_ALL_TESTS();
}
