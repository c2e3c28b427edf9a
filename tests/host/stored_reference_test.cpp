// The posterior-centred proposal against stored values of the independent MCMC reference
// (validation/mcmc_reference.py, 400,000 iterations, seed 3) on two cells of the validation
// grid (validation/grid.py: r = 2 and 4, J = 30, heterogeneity 30 times the sampling
// variances). Every entry of E(A) and SD(A) must agree within 4 combined Monte Carlo SEs, the
// importance-sampling SE taken as SD/sqrt(ESS) for a mean and SD/sqrt(2 ESS) for an SD.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"

namespace {

using namespace kavrel::host;

struct Reference {
    const char* file;
    std::vector<double> mean, mean_se, sd, sd_se;  // r x r each, from the chain
};

const Reference kReferences[] = {
    {"grid-r2-J30-q1-h30.csv",
     {23.778228924444832, 14.729100013013115, 14.729100013013108, 25.865357991803172},
     {0.04547456963950434, 0.03468909016423802, 0.03468909016423795, 0.04476365359298566},
     {6.867039634195535, 5.72166849123681, 5.72166849123681, 7.305734901475771},
     {0.04451083437618639, 0.04400395026256059, 0.04400395026256047, 0.05674320495365097}},
    {"grid-r4-J30-q1-h30.csv",
     {14.824030082455574, 6.600793467031028, 11.435007983854048, 6.171342280016905, 6.600793467031031, 33.92295703064677, 16.200191710385525, 14.93324796060583, 11.435007983854048, 16.200191710385525, 24.135842798087975, 16.590996977067043, 6.171342280016907, 14.93324796060583, 16.590996977067046, 31.61167684284815},
     {0.048319617859705226, 0.04573042562955374, 0.04246251964244912, 0.03905691654656108, 0.04573042562955376, 0.10828216293389818, 0.06358692318564367, 0.08059151941420176, 0.04246251964244915, 0.0635869231856437, 0.06315030966282378, 0.06084132007689237, 0.039056916546561106, 0.08059151941420176, 0.06084132007689278, 0.11124676138126968},
     {4.329256292895067, 4.587875433868632, 4.382872102704015, 4.413752315954832, 4.587875433868632, 9.453772727614004, 6.429907372052712, 6.998097323515349, 4.382872102704013, 6.429907372052715, 6.825099966152536, 6.216666661818285, 4.413752315954832, 6.99809732351535, 6.2166666618182855, 8.774214400409463},
     {0.03943613365835146, 0.048088561126452156, 0.043200563579717154, 0.04835915873771742, 0.048088561126452156, 0.09681058050454004, 0.0633259689352743, 0.06755349167797259, 0.0432005635797172, 0.06332596893527428, 0.07141066300800195, 0.05907195536762111, 0.04835915873771742, 0.06755349167797256, 0.059071955367621116, 0.10349230716844898}},
};

TEST(StoredMcmcReference, PosteriorMeansAndSdsAgreeWithinFourStandardErrors) {
    for (const Reference& ref : kReferences) {
        SCOPED_TRACE(ref.file);
        const Dataset d = read_dataset_csv_file(std::string(KAVREL_TEST_DATA_DIR) + "/" + ref.file);
        AnalysisOptions opt;
        opt.draws = 10000;
        const AnalysisResult res = run_analysis(d, opt);
        const double ess = res.posterior.ess;
        ASSERT_GT(ess, 1000.0);
        for (std::size_t i = 0; i < ref.mean.size(); ++i) {
            const double sd = res.posterior.bgvar_sd[i];
            const double se_mean = std::hypot(sd / std::sqrt(ess), ref.mean_se[i]);
            const double se_sd = std::hypot(sd / std::sqrt(2.0 * ess), ref.sd_se[i]);
            EXPECT_NEAR(res.posterior.bgvar_mean[i], ref.mean[i], 4.0 * se_mean) << "E(A) entry " << i;
            EXPECT_NEAR(sd, ref.sd[i], 4.0 * se_sd) << "SD(A) entry " << i;
        }
    }
}

}  // namespace
