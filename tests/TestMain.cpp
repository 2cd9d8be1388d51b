/*
 * Passes the arguments to runAllTestsWithJuce and returns its result as exit code.
 */
#include "JuceTestEnvironment.h"

int main (int argc, char** argv)
{
    return runAllTestsWithJuce (argc, argv);
}
