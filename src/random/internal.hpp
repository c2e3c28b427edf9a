// Pieces shared by the files of the random-variate subsystem only.
#pragma once

namespace kavrel::random {

// One standard normal deviate by Marsaglia's polar method, returning the saved second
// deviate of the last pair when one is pending (shared by gasdev_, rnormal_ and rchisq_).
double polar_normal(int& seed);

// Gamma deviate of integer shape `order`, unit scale (-0.0 and no draw for order < 1).
double gamma_deviate(int order, int& seed);

}  // namespace kavrel::random
