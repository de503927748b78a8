// CoreSpec: the package-wide constants, set in a fixed order at module start-up.
#include "foundation/core_definitions/core_spec.hpp"

namespace nvx::core_spec {

// Builds the CoreSpec class: one Python class object whose attributes are the package's constants,
// filled in by a single pass of chained attr calls while the module is being set up. Small helpers
// turn C++ literals into Python strings, numbers and lists, and the home folder is looked up once,
// so the paths derived from it stay as they were at that moment. Order matters in a few places:
// CONFIG_DIR is read back from the class to build further paths, and the time series catalogue is
// joined from two parallel tables before it is stored.
static nb::list texts(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* s : items) out.append(s);
    return out;
}

// Each algorithm is stored as "<short name> - <long name>".
static nb::list algorithms(std::initializer_list<std::pair<const char*, const char*>> rows) {
    // The first operand is made a std::string because two const char* cannot be added. The row
    // {"lr", "Linear Regression"} becomes "lr - Linear Regression". Code that splits an entry
    // should cut at the first " - " only, since a long name may hold one too: "SVM - Linear
    // Kernel" gives "svm - SVM - Linear Kernel".
    nb::list out;
    for (const auto& [short_name, long_name] : rows) out.append(std::string(short_name) + " - " + long_name);
    return out;
}

// Runs straight through with no branches: a Python error raised by any step, such as finding the
// home folder or joining a path, leaves the function with the later attributes unset.
void define_constants(nb::module_& m) {
    // The empty tuple stands for the bases, so the class inherits from nothing but object.
    ClassBuilder c(m, "CoreSpec", nb::tuple(), nb::handle(),
                   "The package-wide constants: version, folders, message and transfer limits, worker and service\n"
                   "settings, and the model algorithm catalogues.");
    // These four wrappers fix the Python type of each constant. The choice shows to callers: i(1)
    // gives the int 1 while f(1.0) gives the float 1.0, and b(true) gives True rather than the int
    // 1.
    auto i = [](long v) { return nb::int_(v); };
    auto f = [](double v) { return nb::float_(v); };
    auto s = [](const char* v) { return nb::str(v); };
    auto b = [](bool v) { return nb::bool_(v); };

    // Read once and reused for every local path below, so those paths agree with each other. A
    // home folder that changes later in the process has no effect on them.
    nb::object home = home_dir();
    // A literal path, not derived from home: the node paths below are the same on whatever machine
    // the module is loaded.
    const char* node_home = "/home/ubuntu";
    // No leading dot here, unlike CONFIG_DIR: with a home of /home/u the working folder is
    // /home/u/norvane, while the configuration folder is /home/u/.norvane.
    nb::object working_dir = path_join({home, s("norvane")});

    // IS_CLOUD_MACHINE is the one value in this chain that asks the file system: it is true when
    // /home/ubuntu/.norvane/norvanenode exists as the class is being built, and creating or
    // removing that path afterwards does not change it. NODE_MODEL_CACHE_PATH keeps its "~" as
    // plain text; nothing here expands it, so whoever uses it has to.
    c.attr("CORE_VERSION", s("24.8.0"))
        .attr("BUILD_DATE", s("2024-09-12 18:41"))
        .attr("CONFIG_DIR", s(".norvane"))
        .attr("WORKING_DIR", working_dir)
        .attr("NODE_HOME_PATH", s(node_home))
        .attr("IS_CLOUD_MACHINE", b(path_exists(text(std::string(node_home) + "/.norvane/norvanenode"))))
        .attr("SYNC_IGNORED_FILE_TYPES", texts({".DS_Store", ".pyc", ".so"}))
        .attr("SYNC_IGNORE_UNIX_HIDDEN_FILES", b(true))
        .attr("NODE_MODEL_CACHE_PATH", s("~/model_cache"))
        .attr("API_AUTO_COMPRESS_SIZE", i(10240))
        .attr("API_MAX_MESSAGE_FOOTER_LEN", i(50000))
        .attr("API_DEFAULT_TIMEOUT_SEC", i(7200))
        .attr("DATA_PROFILE_DIR", s("data_profiles"))
        .attr("APP_FILE_TYPE", s(".nvx"));
    // Taken back from the class so that the folder name is written in one place. This must stay
    // after the chain that sets CONFIG_DIR, or the attribute look-up fails and the module does not
    // load.
    nb::object config_dir = c.cls().attr("CONFIG_DIR");
    // With a home of /home/u, TEMP_FOLDER is /home/u/.norvane/temp and AUTOSAVE_PATH is
    // /home/u/norvane/autosave: configuration data goes under the dotted folder, the user's work
    // under the plain one. UPLOAD_FOLDER_IN_NODE is built from node_home instead, since it names a
    // place on the node and not on this machine. The paths are only composed here; no folder is
    // created.
    c.attr("TEMP_FOLDER", path_join({home, config_dir, s("temp")}))
        .attr("TASKS_PATH", path_join({home, config_dir, s("tasks")}))
        .attr("AUTOSAVE_PATH", path_join({working_dir, s("autosave")}))
        .attr("UPLOAD_FOLDER_IN_NODE", text(std::string(node_home) + "/norvane/upload"))
        .attr("SYNC_DOWNLOAD_FOLDER_IN_LOCAL", path_join({working_dir, s("sync"), s("download")}))
        .attr("SYNC_UPLOAD_FOLDER_IN_LOCAL", path_join({working_dir, s("sync"), s("upload")}))
        .attr("TEST_TUNNEL_CONNECTION_SEC", i(5))
        .attr("TRY_RECONNECTING_FOR_SEC", i(120))
        .attr("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", i(6))
        .attr("TCP_BRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", i(60))
        .attr("LOCK_DEFAULT_TIMEOUT_SEC", i(3));
    // Maps a service name to its port number. The keys are the exact strings a caller has to look
    // up, and iteration follows the order of insertion, which is alphabetical here.
    nb::dict ports;
    ports["jupyter_lab"] = 9000;
    ports["mlflow"] = 5500;
    // The same number is written again as SPARKUI_PORT further down. Nothing links the two, so a
    // change to one needs the same change to the other if they are to stay equal.
    ports["sparkui"] = 4040;
    ports["streamlit"] = 8501;
    ports["vscode"] = 8080;
    // The unit of a number is carried by its name alone, so check the suffix before using or
    // changing one: most waits here are in _SEC, but API_WAIT_BETWEEN_PING_MSEC is in
    // milliseconds. The two _PERCENTAGE levels are written on a scale of 100 (20.0, not 0.2),
    // while the DASK multiplier is a plain factor of 0.8. MAX_EXCEL_ROWS is 2 to the power 20, the
    // row limit of an .xlsx sheet, and that count includes any header row.
    c.attr("EXT_SVC_DEFAULT_PORTS", ports)
        .attr("WS_FILE_PREVIEW_TOP_ROWS", i(500))
        .attr("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS", i(100))
        .attr("DEFAULT_CONTAINER_PROCESS_COUNT", i(20))
        .attr("REQUESTS_TO_SKIP_LOGGING", texts({"HeartBeat"}))
        .attr("RETRY_AFTER_CONNECTION_REFUSED", i(5))
        .attr("RETRY_SEC_AFTER_CONNECTION_REFUSED", f(1.0))
        .attr("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", i(200))
        .attr("LAUNCHING_NODE_PING_CHECK_MAX_COUNT", i(200))
        .attr("LAUNCHING_NODE_PING_SLEEP_SEC", i(3))
        .attr("LAUNCHING_NODE_INITIAL_SLEEP_SEC", i(30))
        .attr("STARTING_NODE_INITIAL_SLEEP_SEC", i(10))
        .attr("RESETTING_NODE_CHECK_AFTER_SEC", i(2))
        .attr("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", i(120))
        .attr("TIMEOUT_NODE_CONNECTION_SECS", i(1200))
        .attr("API_WAIT_BETWEEN_PING_MSEC", i(100))
        .attr("EXCEL_CACHE_ON_NODE", s("~/excel_cache"))
        .attr("TRY_LAUNCH_DEFAULT_DISK_SIZE", i(100))
        .attr("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER", f(0.8))
        .attr("LOW_DISK_WARNING_LEVEL_PERCENTAGE", f(1.0))
        .attr("LOW_MEMORY_WARNING_LEVEL_PERCENTAGE", f(20.0))
        .attr("PROC_HEART_BEAT_SEC", i(60))
        .attr("PROC_HEART_BEAT_STOP_AFTER_FAILS", i(10))
        .attr("CONTACT_US_PAGE_URL", s("https://www.norvane.com/contact/"))
        .attr("SAAS_MANAGE_CLOUD_URL", s("https://www.norvane.com/manage-cloud/"))
        .attr("SAAS_MANAGE_CLOUD_PREVIEW_URL", s("https://www.norvane.com/manage-cloud-preview/"))
        .attr("SAAS_SERVICE_URL", s("https://cloud.norvane.com"))
        .attr("SAAS_SERVICE_PREVIEW_URL", s("https://preview.cloud.norvane.com"))
        .attr("SDK_RELOAD_ADDONS_SEC", i(30))
        .attr("SDK_RELOAD_WORKERS_SEC", i(15))
        .attr("SDK_RELOAD_MODEL_PREFIXES_SEC", i(30))
        .attr("SDK_RELOAD_MODEL_DEPLOYMENTS_SEC", i(30))
        .attr("SDK_RELOAD_MODEL_LIST_SEC", i(15))
        .attr("SDK_RELOAD_APP_PREFIXES_SEC", i(30))
        .attr("SDK_RELOAD_APP_LIST_SEC", i(15))
        .attr("SDK_RELOAD_APP_DEPLOYMENT_SETTINGS_SEC", i(30))
        .attr("SDK_RELOAD_CONNECTIONS_SEC", i(30))
        .attr("SDK_RELOAD_WORKER_SIZE_SEC", i(30))
        .attr("SDK_RELOAD_WORKER_IMAGE_SEC", i(30))
        .attr("TEST_SNIPPET_FUNC_NAME", s("test_snippet"))
        .attr("GPT_API_TIMEOUT_SEC", i(60))
        .attr("MAX_EXCEL_ROWS", i(1048576))
        .attr("APPHOST_NVX_ICON", s("/usr/local/norvane/app/static/norvane.png"))
        .attr("CONSOLE_LOGIN_URL", s("/authx/accounts/login/"))
        .attr("MODELS_DIR", s("models"))
        .attr("MODEL_EXPERIMENT_DIR", s("logs"))
        .attr("MODEL_LOG_FILE", s("logs.log"))
        .attr("FULL_MODEL_NAME", s("model"))
        .attr("MODEL_CONF_JSON_FILE_NAME", s("model.json"))
        .attr("MODEL_NOTEBOOK_NAME", s("notebook.ipynb"))
        .attr("MODEL_STATE_BUILDING", s("Building"))
        .attr("MODEL_STATE_COMPLETED", s("Completed"))
        .attr("MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE", i(12))
        .attr("MODEL_BUILD_DEFAULT_NUM_CLUSTERS", i(4));

    // A short name has a meaning only within its own list: "lr" is Linear Regression here and
    // Logistic Regression in the classification list, and "knn" and "svm" recur with other long
    // names as well. Keep the list, or the kind of model, along with the short name.
    c.attr("MODEL_REGRESSION_ALGO_LIST", algorithms({{"lr", "Linear Regression"},
                                                     {"lasso", "Lasso Regression"},
                                                     {"ridge", "Ridge Regression"},
                                                     {"en", "Elastic Net"},
                                                     {"lar", "Least Angle Regression"},
                                                     {"llar", "Lasso Least Angle Regression"},
                                                     {"omp", "Orthogonal Matching Pursuit"},
                                                     {"br", "Bayesian Ridge"},
                                                     {"ard", "Automatic Relevance Determination"},
                                                     {"par", "Passive Aggressive Regressor"},
                                                     {"ransac", "Random Sample Consensus"},
                                                     {"tr", "TheilSen Regressor"},
                                                     {"huber", "Huber Regressor"},
                                                     {"kr", "Kernel Ridge"},
                                                     {"svm", "Support Vector Regression"},
                                                     {"knn", "K Neighbors Regressor"},
                                                     {"dt", "Decision Tree Regressor"},
                                                     {"rf", "Random Forest Regressor"},
                                                     {"et", "Extra Trees Regressor"},
                                                     {"ada", "AdaBoost Regressor"},
                                                     {"gbr", "Gradient Boosting Regressor"},
                                                     {"mlp", "MLP Regressor"},
                                                     {"xgboost", "Extreme Gradient Boosting"},
                                                     {"lightgbm", "Light Gradient Boosting Machine"},
                                                     {"catboost", "CatBoost Regressor"}}));
    // "svm" and "rbfsvm" are separate entries for the linear and the radial kernel. Their long
    // names hold the " - " separator themselves, so these two entries contain it twice.
    c.attr("MODEL_CLASSIFICATION_ALGO_LIST", algorithms({{"lr", "Logistic Regression"},
                                                         {"knn", "K Neighbors Classifier"},
                                                         {"nb", "Naive Bayes"},
                                                         {"dt", "Decision Tree Classifier"},
                                                         {"svm", "SVM - Linear Kernel"},
                                                         {"rbfsvm", "SVM - Radial Kernel"},
                                                         {"gpc", "Gaussian Process Classifier"},
                                                         {"mlp", "MLP Classifier"},
                                                         {"ridge", "Ridge Classifier"},
                                                         {"rf", "Random Forest Classifier"},
                                                         {"qda", "Quadratic Discriminant Analysis"},
                                                         {"ada", "Ada Boost Classifier"},
                                                         {"gbc", "Gradient Boosting Classifier"},
                                                         {"lda", "Linear Discriminant Analysis"},
                                                         {"et", "Extra Trees Classifier"},
                                                         {"xgboost", "Extreme Gradient Boosting"},
                                                         {"lightgbm", "Light Gradient Boosting Machine"},
                                                         {"catboost", "CatBoost Classifier"}}));
    // "cluster" names a method of anomaly detection here; the clustering algorithms proper have
    // the next list.
    c.attr("MODEL_ANOMALY_DETECTION_ALGO_LIST", algorithms({{"abod", "Angle-base Outlier Detection"},
                                                            {"cluster", "Clustering-Based Outlier"},
                                                            {"cof", "Connectivity-Based Outlier"},
                                                            {"iforest", "Isolation Forest"},
                                                            {"histogram", "Histogram-based Detection"},
                                                            {"knn", "K-Nearest Neighbors Detector"},
                                                            {"lof", "Local Outlier Factor"},
                                                            {"svm", "One-class SVM detector"},
                                                            {"pca", "Principal Component Analysis"},
                                                            {"mcd", "Minimum Covariance Determinant"},
                                                            {"sod", "Subspace Outlier Detection"},
                                                            {"sos", "Stochastic Outlier Selection"}}));
    // The whole entry text, abbreviations included, is what callers see and may compare with, so
    // rewording a long name changes the value and not just its display.
    c.attr("MODEL_CLUSTERING_ALGO_LIST", algorithms({{"kmeans", "K-Means Clustering"},
                                                     {"ap", "Affinity Propagation"},
                                                     {"meanshift", "Mean shift Clustering"},
                                                     {"sc", "Spectral Clustering"},
                                                     {"hclust", "Agglomerative Clustering"},
                                                     {"dbscan", "Density-Based Spt. Cls."},
                                                     {"optics", "OPTICS Clustering"},
                                                     {"birch", "Birch Clustering"},
                                                     {"kmodes", "K-Modes Clustering"}}));
    // The leading space belongs to the suffix, because the base name is put directly in front of
    // it.
    const char* cds = " w/ Cond. Deseasonalize & Detrending";
    // with_cds("Huber") gives "Huber w/ Cond. Deseasonalize & Detrending". It returns an owning
    // std::string, so the results can outlive the expression that builds them.
    auto with_cds = [&](const char* base) { return std::string(base) + cds; };
    // Entry k here is the long name for entry k of cds_short; the two tables are matched by
    // position only. Both hold 18 entries, and adding, removing or moving one means doing the same
    // in the other.
    std::vector<std::string> cds_names = {with_cds("Linear"),
                                          with_cds("Elastic Net"),
                                          with_cds("Ridge"),
                                          with_cds("Lasso"),
                                          with_cds("Least Angular Regressor"),
                                          with_cds("Lasso Least Angular Regressor"),
                                          "Bayesian Ridge w/ Cond. Deseasonalize & Deseasonalize & Detrending",
                                          with_cds("Huber"),
                                          with_cds("Passive Aggressive"),
                                          with_cds("Orthogonal Matching Pursuit"),
                                          with_cds("K Neighbors"),
                                          with_cds("Decision Tree"),
                                          with_cds("Random Forest"),
                                          with_cds("Extra Trees"),
                                          with_cds("Gradient Boosting"),
                                          with_cds("AdaBoost"),
                                          with_cds("Light Gradient Boosting"),
                                          with_cds("CatBoost")};
    // The loop below takes its bound from cds_names, so this array must have at least as many
    // entries: with fewer, it would be read past its end. An entry out of place would compile and
    // run, but pair a short name with the wrong long name.
    const char* cds_short[] = {"lr_cds_dt",   "en_cds_dt",       "ridge_cds_dt",   "lasso_cds_dt", "lar_cds_dt",
                               "llar_cds_dt", "br_cds_dt",       "huber_cds_dt",   "par_cds_dt",   "omp_cds_dt",
                               "knn_cds_dt",  "dt_cds_dt",       "rf_cds_dt",      "et_cds_dt",    "gbr_cds_dt",
                               "ada_cds_dt",  "lightgbm_cds_dt", "catboost_cds_dt"};
    // The 13 forecasters whose names do not follow the suffix pattern come first; the loop below
    // then adds the other 18, for 31 entries in all.
    nb::list time_series = algorithms({{"naive", "Naive Forecaster"},
                                       {"grand_means", "Grand Means Forecaster"},
                                       {"snaive", "Seasonal Naive Forecaster"},
                                       {"polytrend", "Polynomial Trend Forecaster"},
                                       {"arima", "ARIMA family of models (ARIMA, SARIMA, SARIMAX)"},
                                       {"auto_arima", "Auto ARIMA"},
                                       {"exp_smooth", "Exponential Smoothing"},
                                       {"croston", "Croston Forecaster"},
                                       {"ets", "ETS"},
                                       {"theta", "Theta Forecaster"},
                                       {"tbats", "TBATS"},
                                       {"bats", "BATS"},
                                       {"prophet", "Prophet Forecaster"}});
    // Joins the parallel tables in the same "short - long" form as algorithms(). For k = 0 it
    // appends "lr_cds_dt - Linear w/ Cond. Deseasonalize & Detrending", and for k = 17 the
    // "catboost_cds_dt" entry.
    for (size_t k = 0; k < cds_names.size(); ++k) time_series.append(std::string(cds_short[k]) + " - " + cds_names[k]);
    c.attr("MODEL_TIME_SERIES_ALGO_LIST", time_series);

    // PREDICT_API_COMPRESSION_ALGOS is a list and so keeps its order, with "lz4" first. The batch
    // size and the row count for compression are both 1000 but are separate settings.
    c.attr("PREDICT_API_DEFAULT_BATCH_SIZE", i(1000))
        .attr("RETRY_API_FAILURE", i(3))
        .attr("PREDICT_API_COMPRESSION_ALGOS", texts({"lz4", "zlib", "deflate", "gzip"}))
        .attr("DO_NOT_COMPRESS_IF_ROW_COUNT_LESS_THAN", i(1000))
        .attr("PREDICT_API_REQUEST_TIMEOUT_SEC", i(10));
    // Kept in a variable because both the plain path and the connection string are made from it,
    // so the two cannot name different files.
    nb::object mlflow_db = path_join({home, s("norvane"), s("mlflow"), s("mlflow.db")});
    c.attr("MLFLOW_DEFAULT_DB", mlflow_db)
        .attr("MLFLOW_DEFAULT_CONN_STR", (Text() << "sqlite:///" << mlflow_db).done())
        .attr("MLFLOW_DEFAULT_ARTIFACTS_DIR", path_join({home, s("norvane"), s("mlflow"), s("mlruns")}))
        .attr("LIMIT_SAMPLE_SIZE", i(1000))
        .attr("LIMIT_SAMPLE_SIZE_CLOSENESS_THRESHOLD", i(50))
        .attr("LIMIT_SAMPLING_METHOD", s("TOP"))
        .attr("SAMPLING_SIZE_INTERACTIVE_MEMORY_MULTIPLIER", f(10.0))
        .attr("SAMPLING_SQL_DB_API", s("DB_API"))
        .attr("SAMPLING_SQL_SQL_ALCHEMY", s("SQL_ALCHEMY"))
        .attr("SAMPLING_SIZE_DEFAULT_WORKER", i(100000))
        .attr("SAMPLING_SIZE_DEFAULT_APP", i(10000))
        .attr("CLOUD_SECURITY_TOKEN_VALID_DURATION_SECS", i(129600))
        .attr("MODEL_UPLOAD_INITIAL_WAIT_SEC", i(5))
        .attr("MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", i(2))
        .attr("MODEL_UPLOAD_RETRY_COUNT", i(3))
        .attr("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", i(10))
        .attr("APP_UPLOAD_INITIAL_WAIT_SEC", i(5))
        .attr("APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", i(2))
        .attr("APP_UPLOAD_RETRY_COUNT", i(3))
        .attr("GIT_PUSH_TIME_OUT_SECONDS", i(10))
        .attr("EXPORT_DATA_RELATIONAL_ROW_CHUNK_SIZE_DEFAULT", i(100000))
        .attr("PLOT_HOST_PORT", i(51000))
        .attr("SPARKUI_PORT", i(4040))
        .attr("SPARK_DISTRIBUTED_DRIVER_PORT", i(51100))
        .attr("SPARK_EXECUTOR_OVERHEAD", f(0.1))
        .attr("SPARK_EXECUTOR_OVERHEAD_MIN_MB", i(384));
}

}  // namespace nvx::core_spec
